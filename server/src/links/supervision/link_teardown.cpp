#include "links/supervision/link_teardown.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "links/link_host.h"
#include "links/link_traffic.h"
#include "links/supervision/local_link_host.h"

namespace brellix::links {

void broadcast_topology_change(LinkTable& table, TopologyOutbox& outbox, std::int32_t envelope_route,
                               std::int32_t route_key, protocol::Message frame, const std::string& except,
                               const TopologyEntry* entry) {
  TopologyItem item;
  if (entry != nullptr) item.entry = *entry;
  item.frame = std::move(frame);
  item.route_id = route_key;
  item.sender_route = envelope_route;
  auto targets = prepare_pending_topology(table, {except}, {item});
  if (!targets || !commit_pending_topology(*targets, table)) return;
  record_sync_events(outbox, *targets);
  (void)push_link_deliveries(std::move(targets->deliveries), table.clock->now());
}

namespace {

// The link's server first, then each server behind it with the host name of
// the server it was reached through (the link's own when none is recorded).
std::vector<RemovedServer> lost_servers_of(const std::string& name, const DirectoryLink& link) {
  std::vector<RemovedServer> lost{RemovedServer{name, std::nullopt}};
  for (const auto& behind : link.behind) {
    std::string parent = link.entry.hostname;
    for (const auto& other : link.behind)
      if (other.route_id == behind.parent_route_id) parent = other.hostname;
    lost.push_back(RemovedServer{behind.hostname, std::move(parent)});
  }
  return lost;
}

}  // namespace

runtime::Awaitable<bool> tear_down_link_topology(std::shared_ptr<LinkRuntime> runtime,
                                                 std::shared_ptr<registry::RemoteUserTable> remote_users,
                                                 LinkDeparture departure) {
  std::vector<registry::OwningLink> departed;
  {
    auto owners = co_await runtime->route_owners->lock();
    auto directory = co_await runtime->directory->lock();
    auto table = co_await runtime->table->lock();
    auto link = directory->links.find(departure.name);
    const bool in_directory = link != directory->links.end() && link->second.generation == departure.generation;
    const auto forget_link = [&] {
      if (in_directory) {
        const std::int32_t departing_route = link->second.entry.route_id;
        departed.push_back(registry::OwningLink{departure.generation, static_cast<std::uint32_t>(departing_route)});
        for (const auto& behind : link->second.behind)
          departed.push_back(registry::OwningLink{departure.generation, static_cast<std::uint32_t>(behind.route_id)});
        directory->links.erase(link);
        directory->outbox.targets.erase(departure.name);
      }
      std::erase_if(owners->owners, [&](const auto& entry) { return entry.second == departure.generation; });
    };
    auto* session = table->find_current(departure.name, departure.generation);
    const bool unsynchronized =
        session && (session->state == LinkSessionState::Registered || session->state == LinkSessionState::LoggedIn);
    bool abandoned = false;
    if (in_directory && session && !unsynchronized && session->state != LinkSessionState::Retired) {
      // The network knew of it: every step is prepared before anything is
      // changed, and a step that fails leaves the directory, the route
      // owners, the table and the other links as they were.
      const std::int32_t departing_route = link->second.entry.route_id;
      const auto lost = lost_servers_of(departure.name, link->second);
      TopologyItem item;
      if (departure.message) {
        item.frame = std::move(*departure.message);
        item.sender_route = departing_route;
      } else {
        item.frame = protocol::Message{8004, protocol::SharedBytes::copy_of(departure.name)};
        item.sender_route = runtime->own_route;
      }
      item.route_id = departing_route;
      auto preparing = prepare_link_session(*table, departure.name, departure.generation);
      auto prepared = co_await std::move(preparing);
      auto batch = prepared ? prepare_pending_topology(*table, {departure.name}, {item}) : std::nullopt;
      abandoned = true;
      if (batch) {
        std::vector<PreparedLinkSession> sessions;
        sessions.push_back(std::move(*prepared));
        if (prepare_disconnect_sessions(*table, std::move(sessions)) && commit_pending_topology(*batch, *table)) {
          abandoned = false;
          forget_link();
          record_lost_servers(*table, lost, departure.reason);
          record_sync_events(directory->outbox, *batch);
          (void)push_link_deliveries(std::move(batch->deliveries), table->clock->now());
        }
      }
    } else {
      // The network never heard of the link (or no longer of this
      // generation of it): it goes quietly, nothing is sent or marked.
      if (unsynchronized) {
        (void)retire_unsynchronized_session(*table, departure.name, departure.generation);
      } else if (session && session->state != LinkSessionState::Retired) {
        auto preparing = prepare_link_session(*table, departure.name, departure.generation);
        if (auto prepared = co_await std::move(preparing)) {
          std::vector<PreparedLinkSession> sessions;
          sessions.push_back(std::move(*prepared));
          (void)prepare_disconnect_sessions(*table, std::move(sessions));
        }
      }
      forget_link();
    }
    if (abandoned) co_return false;
    release_reservation(*table, departure.name, departure.generation);
  }
  if (!departed.empty()) runtime->topology_changed.notify();
  forget_users_of_link(*runtime, remote_users, departure.generation);
  if (runtime->handler && !departed.empty()) {
    auto closing = runtime->handler->link_closed(departed);
    co_await std::move(closing);
  }
  co_return !departed.empty();
}

}  // namespace brellix::links
