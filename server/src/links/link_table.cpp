#include "links/link_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "protocol/link_payloads.h"

namespace brellix::links {
namespace {

// A precondition that the prepare step, under the same table lock, made
// certain: failing it means the table is corrupt, and going on would send to
// the wrong links.
[[noreturn]] void stop_on_inconsistency(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

bool live(const LinkSession& session) { return session.state != LinkSessionState::Retired; }

// Retirement's common steps: the queue is dropped so the session's writer
// sees the end, and pending topology entries go with their senders.
void retire(LinkSession& session) {
  session.set_state(LinkSessionState::Retired, true);
  session.outbound.reset();
  session.pending_topology.clear();
}

bool is_pending_topology_type(std::uint16_t type) { return type == 8004 || type == 8011 || type == 8027; }

auto entry_of_key(std::vector<PendingTopologyEntry>& entries, std::int32_t route_key) {
  return std::ranges::find_if(entries, [&](const PendingTopologyEntry& entry) { return entry.route_key == route_key; });
}

}  // namespace

LinkSessionControl::LinkSessionControl(runtime::WatchSender<std::uint64_t> notifier)
    : hold(runtime::Semaphore::create(1).value()), notifier(std::move(notifier)) {}

void LinkSession::set_state(LinkSessionState next, bool bump) {
  state = next;
  control->state.store(static_cast<std::uint8_t>(next), std::memory_order_release);
  if (bump) control->notifier.send(control->bumps.fetch_add(1, std::memory_order_acq_rel) + 1);
}

LinkSession* LinkTable::find(std::string_view name) {
  auto it = sessions.find(name);
  return it == sessions.end() ? nullptr : &it->second;
}

LinkSession* LinkTable::find_current(std::string_view name, std::uint64_t generation) {
  auto* session = find(name);
  return session && session->generation == generation ? session : nullptr;
}

bool is_announced_neighbour(const LinkTopology& topology, std::string_view name) {
  return std::ranges::any_of(topology.neighbours, [&](const auto& entry) { return entry.second.contains(name); });
}

bool route_is_own(const LinkTopology& topology, std::string_view name, std::int32_t route_id) {
  if (auto it = topology.link_routes.find(name); it != topology.link_routes.end()) return it->second == route_id;
  auto it = topology.peer_routes.find(name);
  return it != topology.peer_routes.end() && it->second == route_id;
}

void remove_server_from_topology(LinkTopology& topology, std::string_view name) {
  if (auto it = topology.server_routes.find(name); it != topology.server_routes.end()) {
    for (auto route : it->second) {
      if (auto route_it = topology.routes.find(route); route_it != topology.routes.end() && route_it->second == name)
        topology.routes.erase(route_it);
    }
    topology.server_routes.erase(it);
  }
  if (auto it = topology.neighbours.find(name); it != topology.neighbours.end()) topology.neighbours.erase(it);
  if (auto it = topology.endpoints.find(name); it != topology.endpoints.end()) topology.endpoints.erase(it);
  for (auto* own : {&topology.peer_routes, &topology.link_routes}) {
    if (auto it = own->find(name); it != own->end()) {
      if (auto route_it = topology.routes.find(it->second);
          route_it != topology.routes.end() && route_it->second == name)
        topology.routes.erase(route_it);
      own->erase(it);
    }
  }
}

std::optional<std::vector<std::string>> plan_forwarding(const LinkTopology& topology, std::string_view sender) {
  if (!topology.direct_links.contains(sender)) return std::nullopt;
  std::vector<std::string> plan;
  for (const auto& name : topology.direct_links) {
    if (name != sender) plan.push_back(name);
  }
  return plan;
}

bool accepts_announced_names(const LinkTopology& topology, std::string_view name,
                             const std::vector<std::string>& announced) {
  for (const auto& other : announced) {
    if (topology.direct_links.contains(other)) return false;
    for (const auto& [server, names] : topology.neighbours) {
      if (server != name && names.contains(other)) return false;
    }
  }
  return true;
}

bool is_link_name_available(const LinkTable& table, std::string_view name) {
  if (!table.topology.direct_links.contains(name) || is_announced_neighbour(table.topology, name)) return false;
  if (table.reservations.contains(name)) return false;
  auto it = table.sessions.find(name);
  return it == table.sessions.end() || !live(it->second);
}

bool reserve_link_name(LinkTable& table, std::string_view name, std::uint64_t generation) {
  if (!is_link_name_available(table, name)) return false;
  table.reservations.insert_or_assign(std::string(name), LinkReservation{.generation = generation});
  return true;
}

bool inbound_link_admissible(const LinkTable& table, std::string_view name, std::int32_t peer_route,
                             const std::vector<std::int32_t>& announced_routes, std::int32_t own_route,
                             const std::vector<std::string>& announced_names) {
  const auto& topology = table.topology;
  if (!topology.direct_links.contains(name) || is_announced_neighbour(topology, name)) return false;
  // The inbound attempt wins a cross-connect: an outbound reservation of the
  // name gives way when this side's route id is the smaller one.
  if (auto it = table.reservations.find(name);
      it != table.reservations.end() && (it->second.inbound || own_route >= peer_route)) {
    return false;
  }
  if (auto it = table.sessions.find(name); it != table.sessions.end() && live(it->second)) return false;
  if (auto it = topology.link_routes.find(name); it != topology.link_routes.end()) {
    if (it->second != peer_route) return false;
  } else if (auto route = topology.routes.find(peer_route); route != topology.routes.end() && route->second != name) {
    return false;
  }
  if (!accepts_announced_names(topology, name, announced_names)) return false;
  for (auto route : announced_routes) {
    if (route == own_route) return false;
    if (auto it = topology.routes.find(route); it != topology.routes.end() && it->second != name) return false;
  }
  return true;
}

bool register_inbound_reservation(LinkTable& table, std::string_view name, std::uint64_t generation,
                                  std::int32_t peer_route, std::vector<std::int32_t> announced_routes,
                                  std::int32_t own_route, std::vector<std::string> announced_names) {
  if (!inbound_link_admissible(table, name, peer_route, announced_routes, own_route, announced_names)) return false;
  table.reservations.insert_or_assign(std::string(name),
                                      LinkReservation{.announced_routes = std::move(announced_routes),
                                                      .announced_names = std::move(announced_names),
                                                      .generation = generation,
                                                      .inbound = true,
                                                      .peer_route = peer_route,
                                                      .own_route = own_route});
  return true;
}

void release_reservation(LinkTable& table, std::string_view name, std::uint64_t generation) {
  if (auto it = table.reservations.find(name); it != table.reservations.end() && it->second.generation == generation)
    table.reservations.erase(it);
}

std::optional<LinkOutboundReceiver> register_link_session(LinkTable& table, std::string_view name,
                                                          std::uint64_t generation) {
  if (auto* old = table.find(name); old && live(*old)) return std::nullopt;
  auto [notifier, watch] = runtime::make_watch<std::uint64_t>(0);
  auto [sender, receiver] = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
  LinkSession session{
      .registered_at = table.clock->now(),
      .control = std::make_shared<LinkSessionControl>(std::move(notifier)),
      .state_watch = std::move(watch),
      .request_gate = std::make_shared<std::atomic<std::uint8_t>>(0),
      .timing = std::make_shared<runtime::PoisonableMutex<std::optional<runtime::SteadyTime>>>(),
      .generation = generation,
      .outbound = std::move(sender),
  };
  table.sessions.insert_or_assign(std::string(name), std::move(session));
  table.reservations.erase(std::string(name));
  return std::move(receiver);
}

// kept alive by: the caller, which holds the table lock across this await
runtime::Awaitable<std::optional<PreparedLinkSession>> prepare_link_session(LinkTable& table, std::string name,
                                                                            std::uint64_t generation) {
  auto* session = table.find_current(name, generation);
  if (!session) co_return std::nullopt;
  auto control = session->control;
  auto hold = co_await control->hold.acquire();
  if (!hold) co_return std::nullopt;
  co_return PreparedLinkSession{std::move(name), std::move(*hold), generation};
}

bool set_link_text_flag(LinkTable& table, std::string_view name, std::uint64_t generation, std::uint8_t flag) {
  auto* session = table.find_current(name, generation);
  if (!session) return false;
  session->text_flag = flag;
  return true;
}

bool set_link_dialect(LinkTable& table, std::string_view name, std::uint64_t generation, LinkDialect dialect) {
  auto* session = table.find_current(name, generation);
  if (!session) return false;
  session->dialect = dialect;
  return true;
}

namespace {
bool advance(LinkTable& table, PreparedLinkSession prepared, LinkSessionState from, LinkSessionState to) {
  auto* session = table.find_current(prepared.name, prepared.generation);
  if (!session || session->state != from) return false;
  session->set_state(to, false);
  return true;  // the hold goes with `prepared`
}
}  // namespace

bool mark_session_logged_in(LinkTable& table, PreparedLinkSession prepared) {
  return advance(table, std::move(prepared), LinkSessionState::Registered, LinkSessionState::LoggedIn);
}

bool mark_session_synchronizing(LinkTable& table, PreparedLinkSession prepared) {
  return advance(table, std::move(prepared), LinkSessionState::LoggedIn, LinkSessionState::Synchronizing);
}

bool retire_unsynchronized_session(LinkTable& table, std::string_view name, std::uint64_t generation) {
  release_reservation(table, name, generation);
  auto* session = table.find_current(name, generation);
  if (!session || (session->state != LinkSessionState::Registered && session->state != LinkSessionState::LoggedIn))
    return false;
  remove_server_from_topology(table.topology, name);
  retire(*session);
  session->held_messages.clear();
  return true;
}

const LinkSession* synchronized_session_of_route(const LinkTable& table, std::int32_t route_id,
                                                 std::uint64_t generation, const std::string** name) {
  auto route = table.topology.routes.find(route_id);
  if (route == table.topology.routes.end()) return nullptr;
  auto it = table.sessions.find(route->second);
  if (it == table.sessions.end() || it->second.generation != generation ||
      it->second.state != LinkSessionState::Synchronized)
    return nullptr;
  if (name) *name = &it->first;
  return &it->second;
}

std::uint8_t query_route_link_flag(const LinkTable& table, std::int32_t route_id, std::uint64_t generation) {
  const auto* session = synchronized_session_of_route(table, route_id, generation);
  return session ? session->text_flag : kNoUsableLink;
}

std::optional<std::int32_t> link_route_of_session(const LinkTable& table, std::string_view name,
                                                  std::uint64_t generation) {
  auto it = table.sessions.find(name);
  if (it == table.sessions.end() || it->second.generation != generation || !admits_messages(it->second.state))
    return std::nullopt;
  for (const auto& [route, server] : table.topology.routes) {
    (void)server;
    auto owns = [&](const auto& map) {
      auto own = map.find(name);
      return own != map.end() && own->second == route;
    };
    if (owns(table.topology.link_routes) || owns(table.topology.peer_routes)) return route;
  }
  return std::nullopt;
}

bool push_link_frame(LinkOutboundSender& queue, protocol::Message message, std::uint64_t generation,
                     runtime::SteadyTime now) {
  return queue.send(features::LinkOutboundMessage{std::move(message.payload), message.message_type, generation, now})
      .has_value();
}

std::optional<PreparedBroadcast> prepare_synchronized_session(const LinkTable& table, std::int32_t own_route,
                                                              const std::vector<protocol::Message>& messages) {
  PreparedBroadcast prepared;
  for (const auto& message : messages) {
    auto wrapped = protocol::encode_8003_message(own_route, message, table.max_wrapped_payload);
    if (!wrapped) return std::nullopt;
    prepared.messages.push_back(std::move(*wrapped));
  }
  for (const auto& [name, session] : table.sessions) {
    (void)name;
    if (session.state == LinkSessionState::Synchronized && session.outbound)
      prepared.targets.push_back({session.generation, *session.outbound});
  }
  return prepared;
}

std::vector<std::uint64_t> commit_synchronized_session(LinkTable& table, SynchronizedLinkCommit commit) {
  table.topology = std::move(commit.topology);
  for (const auto& name : commit.released_reservations) table.reservations.erase(name);
  std::vector<std::uint64_t> displaced;
  for (auto& prepared : commit.displaced) {
    auto* session = table.find(prepared.name);
    if (!session) stop_on_inconsistency("prepared displaced link session");
    retire(*session);
    displaced.push_back(prepared.generation);
    prepared.hold.release();
  }
  auto* session = table.find(commit.name);
  if (!session) stop_on_inconsistency("prepared synchronized link session");
  auto pending = std::exchange(session->pending_topology, {});
  std::vector<PendingTopologyEntry> deliveries;
  for (const auto& key : commit.pending_event_keys) {
    auto it = std::ranges::find_if(pending, [&](const PendingTopologyEntry& entry) {
      return entry.route_key == key.route_id && entry.plain.message_type == key.message_type &&
             entry.plain.payload.view() == key.payload.view();
    });
    if (it == pending.end()) stop_on_inconsistency("prepared pending topology event");
    deliveries.push_back(std::move(*it));
    pending.erase(it);
  }
  // What the synchronisation does not name follows in the order it came:
  // the peer must not miss a server that came or went while it synchronised.
  for (auto& entry : pending) deliveries.push_back(std::move(entry));
  pending.clear();
  auto now = table.clock->now();
  for (auto& entry : deliveries) {
    auto* queue = entry.sender ? &*entry.sender : (session->outbound ? &*session->outbound : nullptr);
    if (queue != nullptr) push_link_frame(*queue, std::move(entry.wrapped), commit.generation, now);
  }
  deliveries.clear();
  auto held = std::exchange(session->held_messages, {});
  session->set_state(LinkSessionState::Synchronized, false);
  for (std::size_t i = 0; i < held.size() && i < commit.held_message_queues.size(); ++i)
    push_link_frame(commit.held_message_queues[i], std::move(held[i]), commit.generation, now);
  commit.hold.release();
  return displaced;
}

bool prepare_disconnect_sessions(LinkTable& table, std::vector<PreparedLinkSession> sessions) {
  for (const auto& prepared : sessions) {
    auto* session = table.find_current(prepared.name, prepared.generation);
    if (!session || !live(*session)) return false;  // every hold goes with `sessions`
  }
  for (auto& prepared : sessions) {
    remove_server_from_topology(table.topology, prepared.name);
    auto* session = table.find(prepared.name);
    if (!session) stop_on_inconsistency("prepared disconnect session");
    retire(*session);
    session->held_messages.clear();
    prepared.hold.release();
  }
  return true;
}

std::optional<std::vector<PendingTopologyTarget>> prepare_pending_topology_targets(
    const LinkTable& table, const std::vector<std::string>& names, const std::vector<PendingTopologyItem>& items) {
  std::vector<PendingTopologyTarget> targets;
  for (const auto& name : names) {
    auto found = table.sessions.find(name);
    if (found == table.sessions.end()) continue;
    const LinkSession& session = found->second;
    if (session.state != LinkSessionState::Synchronizing || !session.outbound) continue;
    PendingTopologyTarget target{name, session.generation, {}};
    for (const auto& item : items) {
      if (!is_pending_topology_type(item.message.message_type)) return std::nullopt;
      auto wrapped = protocol::encode_8003_message(item.envelope_route, item.message, table.max_wrapped_payload);
      if (!wrapped) return std::nullopt;
      // A later message of the same key takes the earlier one's place.
      if (auto same = entry_of_key(target.entries, item.route_key); same != target.entries.end()) {
        same->plain = item.message;
        same->wrapped = std::move(*wrapped);
        same->envelope_route = item.envelope_route;
        continue;
      }
      PendingTopologyEntry entry{item.message, std::move(*wrapped), std::nullopt, item.route_key, item.envelope_route};
      const bool held = std::ranges::any_of(session.pending_topology, [&](const PendingTopologyEntry& pending) {
        return pending.route_key == item.route_key;
      });
      if (!held) entry.sender = *session.outbound;
      target.entries.push_back(std::move(entry));
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

bool commit_pending_topology_targets(std::optional<std::vector<PendingTopologyTarget>>& targets, LinkTable& table) {
  auto taken = std::exchange(targets, std::nullopt);
  if (!taken) return true;
  for (const auto& target : *taken) {
    auto* session = table.find_current(target.name, target.generation);
    if (session == nullptr || session->state != LinkSessionState::Synchronizing) return false;
  }
  for (auto& target : *taken) {
    auto* session = table.find(target.name);
    if (session == nullptr) stop_on_inconsistency("prepared pending topology target");
    for (auto& entry : target.entries) {
      if (auto held = entry_of_key(session->pending_topology, entry.route_key); held != session->pending_topology.end()) {
        held->plain = std::move(entry.plain);
        held->wrapped = std::move(entry.wrapped);
        held->envelope_route = entry.envelope_route;
        continue;  // the new entry's sender, if any, goes with it
      }
      if (!entry.sender) stop_on_inconsistency("new pending topology entry owns a sender");
      session->pending_topology.push_back(std::move(entry));
    }
  }
  return true;
}

TopologyOutbox::TopologyOutbox() : wake(runtime::Semaphore::create(0).value()) {}

void TopologyOutbox::signal() {
  ++version;
  if (wake.available_permits() == 0) wake.add_permits(1);
}

namespace {
void fill_slot(TopologyOutbox& outbox, const std::vector<std::string>& targets, std::int32_t event_tag,
               std::int32_t route_id, const std::optional<TopologyEntry>& entry, const protocol::Message& frame) {
  outbox.signal();
  for (const auto& name : targets) {
    auto target = outbox.targets.find(name);
    if (target == outbox.targets.end()) continue;
    auto [slot, inserted] = target->second.try_emplace(route_id);
    if (inserted) {
      slot->second.sequence = outbox.version;
      slot->second.route_id = route_id;
    }
    slot->second.entry = entry;
    slot->second.frame = frame;
    slot->second.event_tag = event_tag;
  }
}
}  // namespace

bool broadcast_topology_entry(TopologyOutbox& outbox, const std::vector<std::string>& targets, std::int32_t event_tag,
                              const TopologyEntry& entry) {
  auto frame = encode_topology_entry(entry, LinkTextMode::Cp932);
  if (!frame) return false;
  fill_slot(outbox, targets, event_tag, entry.route_id, entry, *frame);
  return true;
}

bool broadcast_topology_removal(TopologyOutbox& outbox, const std::vector<std::string>& targets, std::int32_t event_tag,
                                std::int32_t route_id, protocol::Message frame) {
  fill_slot(outbox, targets, event_tag, route_id, std::nullopt, frame);
  return true;
}

}  // namespace brellix::links
