#include "links/supervision/link_status.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include "observability/event_line.h"
#include "runtime/scheduler.h"
#include "runtime/worker_context.h"

namespace brellix::links {
namespace {

// A worker that blocks stops every task it drives, possibly the very one
// it waits for: a programming error, not a condition to answer.
void refuse_on_worker(std::string_view operation) {
  if (runtime::current_worker_context() == nullptr) return;
  std::fprintf(stderr, "BRELLIX_BLOCK_ON_WORKER operation=%.*s\n", static_cast<int>(operation.size()),
               operation.data());
  std::abort();
}

// None when the table cannot be read; not present unless the route's
// figures belong to that link session and none of them is negative.
std::optional<RouteUserFigures> read_route_user_figures(registry::RemoteUserTable& remote_users,
                                                        std::int32_t route_id, std::uint64_t generation) {
  const auto figures = remote_users.lookup_route_figures(static_cast<std::uint32_t>(route_id), generation);
  if (!figures) return std::nullopt;
  RouteUserFigures read;
  if (!*figures) return read;
  read.present = true;
  std::tie(read.users, read.files, read.bytes) = **figures;
  return read;
}

}  // namespace

runtime::Awaitable<std::optional<LinkStatusReport>> read_link_status(
    std::shared_ptr<LinkRuntime> runtime, std::shared_ptr<registry::RemoteUserTable> remote_users) {
  LinkStatusReport report;
  bool readable = true;
  {
    auto directory = co_await runtime->directory->lock();
    auto table = co_await runtime->table->lock();
    const auto now = table->clock->now();
    const auto figures_of = [&](std::int32_t route, std::uint64_t generation) {
      if (!remote_users) return RouteUserFigures{};
      auto read = read_route_user_figures(*remote_users, route, generation);
      if (!read) readable = false;
      return read.value_or(RouteUserFigures{});
    };
    for (const auto& [name, session] : table->sessions) {
      if (session.state == LinkSessionState::Retired) continue;
      LinkStatusEntry entry;
      entry.phase = session.state == LinkSessionState::Synchronized ? LinkPhase::Linked : LinkPhase::Linking;
      entry.elapsed = now > session.registered_at ? now - session.registered_at : std::chrono::nanoseconds(0);
      auto link = directory->links.find(name);
      if (link != directory->links.end()) {
        entry.port = link->second.entry.port;
        if (entry.phase == LinkPhase::Linked)
          entry.figures = figures_of(link->second.entry.route_id, session.generation);
      }
      report.links.emplace(name, entry);
    }
    for (const auto& [name, reservation] : table->reservations) {
      if (reservation.inbound || report.links.contains(name)) continue;
      report.links.emplace(name, LinkStatusEntry{});
    }
    for (const auto& [name, link] : directory->links) {
      std::map<std::int32_t, std::string> names;
      for (const auto& behind : link.behind) names.emplace(behind.route_id, behind.hostname);
      for (const auto& behind : link.behind) {
        BehindServerStatus server;
        server.name = behind.hostname;
        server.port = behind.port;
        auto parent = names.find(behind.parent_route_id);
        server.reached_through = parent != names.end() ? parent->second : name;
        server.figures = figures_of(behind.route_id, link.generation);
        report.behind.push_back(std::move(server));
      }
    }
    report.lost_servers = table->lost_servers;
    report.end_reasons = table->failure_kinds;
  }
  if (!readable) co_return std::nullopt;
  co_return report;
}

std::optional<LinkStatusReport> block_on_link_task(runtime::Scheduler& scheduler, std::shared_ptr<LinkRuntime> runtime,
                                                   std::shared_ptr<registry::RemoteUserTable> remote_users) {
  refuse_on_worker("block_on_link_task");
  auto ran = scheduler.block_on(read_link_status(std::move(runtime), std::move(remote_users)));
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

namespace {

// kept alive by: the service's shared handle, moved into this frame
runtime::Awaitable<void> send_channel_parts(std::shared_ptr<LinkService> service, std::vector<std::string> names,
                                            std::string channel) {
  for (auto& name : names) {
    auto sending = service->announce_channel_membership(false, channel, std::move(name), false, false);
    auto sent = co_await std::move(sending);
    if (!sent) {
      observability::write_event_line("OPENNAP_CHANNEL_LINK_BROADCAST_DEGRADED error=" +
                                      std::string(features::describe(sent.error())));
    }
  }
}

}  // namespace

void broadcast_channel_to_links(runtime::Scheduler& scheduler, std::shared_ptr<LinkService> service,
                                std::vector<std::string> names, std::string channel) {
  refuse_on_worker("broadcast_channel_to_links");
  if (names.empty() || !service) return;
  (void)scheduler.block_on(send_channel_parts(std::move(service), std::move(names), std::move(channel)));
}

}  // namespace brellix::links
