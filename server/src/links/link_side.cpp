#include "links/link_side.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "encoding/cp932.h"
#include "links/codec/link_fields.h"
#include "links/link_traffic.h"
#include "links/supervision/link_status.h"
#include "links/supervision/link_supervisor.h"
#include "protocol/link_payloads.h"

namespace brellix::links {

namespace {

std::expected<void, features::LinkBroadcastError> as_broadcast(const LinkSendOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

features::LinkedSend linked_send(const LinkSendOutcome& outcome) {
  return outcome ? features::LinkedSend::Sent : features::LinkedSend::Failed;
}

// "<route id> <generation>" targets as the ping-all list writes them.
std::vector<RouteTarget> parse_route_targets(const std::vector<std::string>& targets) {
  std::vector<RouteTarget> routes;
  for (const auto& target : targets) {
    auto space = target.find(' ');
    if (space == std::string::npos) continue;
    auto route = try_parse_decimal_i64(std::string_view(target).substr(0, space));
    auto generation = try_parse_decimal_i64(std::string_view(target).substr(space + 1));
    if (route && generation && *route > 0 && *route <= 0x7fffffff && *generation >= 0)
      routes.push_back(RouteTarget{static_cast<std::uint32_t>(*route), static_cast<std::uint64_t>(*generation)});
  }
  return routes;
}

}  // namespace

runtime::Awaitable<bool> send_to_remote_user(std::shared_ptr<LinkRuntime> runtime, std::string name,
                                             std::uint32_t route_id, std::uint64_t generation,
                                             protocol::Message message) {
  if (!runtime || !runtime->local_identity) co_return false;
  auto table = co_await runtime->table->lock();
  const auto route = static_cast<std::int32_t>(route_id);
  const auto* session = synchronized_session_of_route(*table, route, generation);
  if (session == nullptr || session->dialect == LinkDialect::SlavaNap23) co_return false;
  std::optional<std::string> addressee;
  if (session->text_flag == 1) {
    addressee = std::move(name);
  } else if (auto cp932 = encoding::encode_cp932(name)) {
    addressee = std::move(*cp932);
  }
  if (!addressee) co_return false;
  auto addressed = protocol::encode_8100_message(*addressee, message, table->max_wrapped_payload);
  if (!addressed) co_return false;
  co_return send_to_route(*table, route, generation, runtime->own_route, std::move(*addressed)) != 0;
}

// Privileged operations on users.

runtime::Awaitable<std::vector<features::LinkAttachedUser>> LinkSide::list_link_attached_users() {
  auto service = this->service();
  auto listing = service.list_topology_triples();
  auto triples = co_await std::move(listing);
  std::vector<features::LinkAttachedUser> users;
  for (auto& [name, host, console] : triples) users.push_back({std::move(name), std::move(host), std::move(console)});
  co_return users;
}

runtime::Awaitable<bool> LinkSide::broadcast_privileged_command(std::uint16_t message_type, std::string_view actor,
                                                                protocol::SharedBytes payload,
                                                                protocol::Encoding encoding, bool has_origin) {
  auto service = this->service();
  auto sending =
      service.broadcast_client_message(message_type, std::string(actor), std::move(payload), encoding, has_origin);
  auto sent = co_await std::move(sending);
  co_return !sent.has_value();
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkSide::broadcast_privileged_text(
    std::uint16_t message_type, std::string_view actor, std::string_view payload, bool has_origin) {
  auto service = this->service();
  auto sending = service.broadcast_typed_text(message_type, std::string(actor), std::string(payload), has_origin);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkSide::broadcast_privileged_target(
    std::string_view actor, std::string_view target, std::uint32_t value, std::uint8_t flag) {
  auto service = this->service();
  auto sending = service.broadcast_level_message(std::string(actor), std::string(target) + ' ' + std::to_string(value),
                                                 flag != 0, std::nullopt);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

// Channel actions of local users.

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkSide::broadcast_membership_to_links(
    bool joined, std::string_view nick, std::string_view channel, bool channel_operator, bool voiced) {
  auto service = this->service();
  auto sending =
      service.announce_channel_membership(joined, std::string(channel), std::string(nick), channel_operator, voiced);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

std::vector<RouteTarget> LinkSide::routes_of(const std::vector<std::string>& user_names) const {
  std::vector<RouteTarget> targets;
  if (!parts_.remote_users) return targets;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (const auto& name : user_names) {
    auto found = parts_.remote_users->lookup_remote_user(name);
    if (!found || !*found) continue;
    if (seen.emplace((*found)->route_id, (*found)->link_generation).second)
      targets.push_back(RouteTarget{(*found)->route_id, (*found)->link_generation});
  }
  return targets;
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkSide::relay_message_to_links(
    std::uint16_t message_type, std::string_view sender, std::string_view payload, std::vector<std::string> user_names,
    bool broadcast) {
  auto targets = broadcast ? std::vector<RouteTarget>{} : routes_of(user_names);
  auto service = this->service();
  auto sending =
      service.send_text_to_routes(message_type, std::string(sender), std::string(payload), std::move(targets), broadcast);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkSide::relay_payload_to_links(
    std::uint16_t message_type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
    std::size_t prefix_length, std::vector<std::string> user_names, bool broadcast) {
  auto targets = broadcast ? std::vector<RouteTarget>{} : routes_of(user_names);
  auto service = this->service();
  auto sending = service.forward_payload_to_routes(message_type, std::string(sender), std::move(payload), encoding,
                                                   prefix_length, std::move(targets), broadcast);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

void LinkSide::broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) {
  if (parts_.scheduler == nullptr) return;
  broadcast_channel_to_links(*parts_.scheduler, std::make_shared<LinkService>(parts_.runtime.lock()), std::move(names),
                             std::move(channel));
}

// Operator notices, users going offline, accounts.

runtime::Awaitable<bool> LinkSide::relay_wallop_to_links(std::uint32_t category, std::string text) {
  const auto code = static_cast<std::uint8_t>(std::min<std::uint32_t>(category, 255));
  auto service = this->service();
  auto relaying = service.relay_error_notice(code, std::move(text));
  co_return (co_await std::move(relaying)).has_value();
}

runtime::Awaitable<bool> LinkSide::relay_user_offline(std::string name) {
  auto service = this->service();
  auto sending = service.broadcast_ban_record(std::move(name));
  co_return (co_await std::move(sending)).has_value();
}

runtime::Awaitable<features::LinkedSend> LinkSide::relay_error_notice(std::uint8_t category, std::string text) {
  auto links = parts_.runtime.lock();
  if (!links) co_return features::LinkedSend::Unavailable;
  LinkService service(std::move(links));
  auto relaying = service.relay_error_notice(category, std::move(text));
  co_return linked_send(co_await std::move(relaying));
}

runtime::Awaitable<features::LinkedSend> LinkSide::broadcast_registered_account(RegisteredAccountRecord record) {
  auto links = parts_.runtime.lock();
  if (!links) co_return features::LinkedSend::Unavailable;
  LinkService service(std::move(links));
  auto sending = service.broadcast_registered_account(std::move(record));
  co_return linked_send(co_await std::move(sending));
}

// Routes and link sessions.

std::optional<std::int32_t> LinkSide::own_route(bool require_identity) const {
  auto links = parts_.runtime.lock();
  if (!links || !links->table || (require_identity && !links->local_identity)) return std::nullopt;
  return links->own_route;
}

runtime::Awaitable<std::optional<std::uint8_t>> LinkSide::session_dialect(std::uint64_t generation) {
  auto links = parts_.runtime.lock();
  if (!links || !links->table) co_return std::nullopt;
  auto table = co_await links->table->lock();
  for (const auto& [name, session] : table->sessions) {
    if (session.generation == generation) co_return static_cast<std::uint8_t>(session.dialect);
  }
  co_return std::nullopt;
}

std::optional<LinkTableCell::Guard> LinkSide::try_table(const std::shared_ptr<LinkRuntime>& runtime) const {
  if (!runtime) return std::nullopt;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto guard = runtime->table->try_lock()) return guard;
    std::this_thread::yield();
  }
  return std::nullopt;
}

std::uint8_t LinkSide::query_route_link_flag(std::uint32_t route_id, std::uint64_t generation) {
  auto table = try_table(parts_.runtime.lock());
  if (!table) return kNoUsableLink;
  return links::query_route_link_flag(**table, static_cast<std::int32_t>(route_id), generation);
}

runtime::Awaitable<bool> LinkSide::send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                                      protocol::Message message) {
  auto links = parts_.runtime.lock();
  if (!links) co_return false;
  auto sending = send_to_route_task(std::move(links), static_cast<std::int32_t>(route_id), generation,
                                    std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent == 1;
}

runtime::Awaitable<bool> LinkSide::deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                          std::uint64_t generation, protocol::Message message) {
  auto sending =
      send_to_remote_user(parts_.runtime.lock(), std::string(name), route_id, generation, std::move(message));
  co_return co_await std::move(sending);
}

runtime::Awaitable<void> LinkSide::broadcast_wrapped(protocol::Message message) {
  auto links = parts_.runtime.lock();
  if (!links) co_return;
  auto broadcasting = broadcast_wrapped_task(std::move(links), std::move(message));
  co_await std::move(broadcasting);
}

runtime::Awaitable<bool> LinkSide::send_wrapped_to_session(std::uint64_t generation, protocol::Message message) {
  auto links = parts_.runtime.lock();
  if (!links || !links->table) co_return false;
  auto table = co_await links->table->lock();
  auto wrapped = protocol::encode_8003_message(links->own_route, message, table->max_wrapped_payload);
  if (!wrapped) co_return false;
  for (auto& [name, session] : table->sessions) {
    if (session.generation != generation) continue;
    if (session.state != LinkSessionState::Synchronized || !session.outbound) co_return false;
    co_return push_link_frame(*session.outbound, std::move(*wrapped), session.generation, table->clock->now());
  }
  co_return false;
}

std::uint8_t LinkSide::query_server_link_flag(std::string_view server_name) {
  auto table = try_table(parts_.runtime.lock());
  if (!table) return kNoUsableLink;
  auto* session = (*table)->find(server_name);
  if (session == nullptr || session->state != LinkSessionState::Synchronized) return kNoUsableLink;
  return session->text_flag;
}

runtime::Awaitable<bool> LinkSide::send_server_message(std::string server_name, protocol::Message message) {
  bool sent = false;
  if (auto links = parts_.runtime.lock()) {
    auto table = co_await links->table->lock();
    auto own = table->topology.link_routes.find(server_name);
    auto* session = table->find(server_name);
    if (own != table->topology.link_routes.end() && session != nullptr)
      sent = send_to_route(*table, own->second, session->generation, links->own_route, std::move(message)) == 1;
  }
  co_return sent;
}

runtime::Awaitable<bool> LinkSide::broadcast_to_links(protocol::Message message) {
  auto sending = broadcast_local_message(parts_.runtime.lock(), std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent.value_or(0) > 0;
}

// Searches flooded to the links.

LinkSide::SearchBroadcast LinkSide::broadcast_search_to_links(const protocol::Message& search) {
  SearchBroadcast broadcast;
  auto links = parts_.runtime.lock();
  auto table = try_table(links);
  if (!table) return broadcast;
  auto routed = broadcast_local_wrapped_with_routes(**table, links->own_route, search);
  if (!routed) return broadcast;
  for (const auto& [route, name] : routed->routes) broadcast.route_ids.push_back(static_cast<std::uint32_t>(route));
  for (auto& delivery : routed->deliveries) {
    for (const auto& [name, session] : (*table)->sessions) {
      if (session.generation != delivery.generation) continue;
      auto own = (*table)->topology.link_routes.find(name);
      if (own == (*table)->topology.link_routes.end()) continue;
      broadcast.deliveries.push_back(
          Delivery{static_cast<std::uint32_t>(own->second), delivery.generation, std::move(delivery.message)});
      break;
    }
  }
  return broadcast;
}

bool LinkSide::has_search_routes() {
  auto links = parts_.runtime.lock();
  if (!links) return true;
  // A busy table answers as its last holder left it. Waiting here would not
  // help: the lock may be handed to a task of this same thread, which
  // cannot run before this call returns.
  if (auto table = links->table->try_lock()) return !(*table)->topology.routes.empty();
  return links->table->last_summary();
}

bool LinkSide::route_not_ready(std::uint32_t route_id) {
  auto table = try_table(parts_.runtime.lock());
  if (!table) return true;
  const auto& routes = (*table)->topology.routes;
  auto route = routes.find(static_cast<std::int32_t>(route_id));
  if (route == routes.end()) return false;
  auto session = (*table)->sessions.find(route->second);
  if (session == (*table)->sessions.end()) return false;
  const auto& s = session->second;
  if (s.state != LinkSessionState::Synchronized) return true;
  if ((*table)->clock->now() - s.registered_at < (*table)->request_quiet_time) return true;
  return s.request_gate && s.request_gate->load() != 0;
}

// The network as the server commands and the login redirect see it.

runtime::Awaitable<std::vector<features::LinkedServerEntry>> LinkSide::list_linked_servers() {
  auto service = this->service();
  auto listing = service.list_network_servers();
  auto records = co_await std::move(listing);
  std::vector<features::LinkedServerEntry> entries;
  for (auto& record : records) {
    features::LinkedServerEntry entry;
    entry.name = std::move(record.hostname);
    entry.alias = std::move(record.alias);
    entry.version = std::move(record.first_text);
    entry.alias_flag = record.alias_flag != 0;
    entry.direct = !record.parent_hostname.has_value();
    entry.parent_name = std::move(record.parent_hostname);
    entry.parent_alias = std::move(record.parent_alias);
    entry.link_id = static_cast<std::uint32_t>(record.route_id);
    entry.port = record.port;
    if (parts_.remote_users) {
      const auto figures = parts_.remote_users->lookup_link_figures(entry.link_id);
      if (figures.figures_flag != 255) {
        entry.users = static_cast<std::uint64_t>(std::max(figures.figure_a, 0));
        entry.max_users = static_cast<std::uint64_t>(std::max(figures.figure_c, 0));
      }
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

runtime::Awaitable<std::vector<features::LinkLag>> LinkSide::list_lag() {
  auto service = this->service();
  auto listing = service.list_link_timings();
  auto timings = co_await std::move(listing);
  std::vector<features::LinkLag> lags;
  for (auto& timing : timings)
    if (timing.milliseconds) lags.push_back(features::LinkLag{std::move(timing.link_name), *timing.milliseconds});
  co_return lags;
}

runtime::Awaitable<std::vector<features::PingRoute>> LinkSide::list_ping_routes() {
  auto service = this->service();
  auto listing = service.list_topology_triples();
  auto triples = co_await std::move(listing);
  std::vector<features::PingRoute> routes;
  for (auto& [user, host, console] : triples)
    if (!user.empty()) routes.push_back(features::PingRoute{std::move(host), std::move(user)});
  co_return routes;
}

runtime::Awaitable<std::vector<std::string>> LinkSide::list_ping_all_targets() {
  auto service = this->service();
  auto listing = service.list_link_routes();
  auto routes = co_await std::move(listing);
  std::vector<std::string> targets;
  for (const auto& route : routes)
    targets.push_back(std::to_string(route.route_id) + " " + std::to_string(route.generation));
  co_return targets;
}

runtime::Awaitable<bool> LinkSide::send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                                 std::string operator_name, std::string channel) {
  auto service = this->service();
  auto sending =
      service.send_pingall(parse_route_targets(targets), timestamp, std::move(operator_name), std::move(channel));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

runtime::Awaitable<bool> LinkSide::send_server_ping(std::vector<std::string> targets, std::uint32_t timestamp) {
  auto service = this->service();
  auto sending = service.send_server_ping(parse_route_targets(targets), timestamp);
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

runtime::Awaitable<std::optional<features::LinkControlAnswer>> LinkSide::control_link(features::LinkControlKind kind,
                                                                                      std::string server) {
  using Kind = features::LinkControlKind;
  switch (kind) {
    case Kind::Connect: {
      auto service = this->service();
      auto connecting = service.connect_linked_server(std::move(server));
      auto connected = co_await std::move(connecting);
      co_return features::LinkControlAnswer{static_cast<std::uint8_t>(connected.outcome),
                                            std::move(connected.hostname)};
    }
    case Kind::Disconnect:
    case Kind::Kill: {
      if (!parts_.control.end_link) co_return features::LinkControlAnswer{1, std::move(server)};
      const bool ended = parts_.control.end_link(server);
      co_return features::LinkControlAnswer{static_cast<std::uint8_t>(ended ? 2 : 0), std::move(server)};
    }
    case Kind::Remove: {
      if (!parts_.control.remove) co_return features::LinkControlAnswer{3, std::move(server)};
      auto removing = parts_.control.remove(std::move(server));
      co_return co_await std::move(removing);
    }
  }
  co_return std::nullopt;
}

runtime::Awaitable<std::vector<features::LinkedServerLoad>> LinkSide::linked_server_user_counts() {
  std::vector<features::LinkedServerLoad> loads;
  // A server whose row says it takes no redirected users is left out.
  std::set<std::string> not_redirect_targets;
  if (auto links = parts_.runtime.lock()) {
    if (auto supervisor = LinkSupervisor::running(*links)) {
      auto rows = supervisor->list_link_servers();
      for (auto& row : co_await std::move(rows)) {
        if (!row.redirect_allowed) not_redirect_targets.insert(lower_ascii_text(row.server.hostname));
      }
    }
  }
  auto listing = list_linked_servers();
  for (auto& entry : co_await std::move(listing)) {
    if (not_redirect_targets.contains(lower_ascii_text(entry.name))) continue;
    features::LinkedServerLoad load;
    load.host = std::move(entry.name);
    load.port = entry.port;
    if (entry.max_users > 0) {
      load.users = static_cast<std::int64_t>(entry.users);
      load.max_users = static_cast<std::int64_t>(entry.max_users);
    }
    loads.push_back(std::move(load));
  }
  co_return loads;
}

// The guild's notice of linked users.

void LinkSide::user_changed(const registry::RemoteUserRecord& before, const registry::RemoteUserRecord& after) {
  if (parts_.user_notices) parts_.user_notices->user_changed(before, after);
}

}  // namespace brellix::links
