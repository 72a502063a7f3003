#include "links/command_relays.h"

#include <algorithm>

#include <chrono>
#include <set>
#include <thread>

#include "links/codec/link_fields.h"
#include "links/link_traffic.h"
#include "links/supervision/link_status.h"

namespace brellix::links {

namespace {

std::expected<void, features::LinkBroadcastError> as_broadcast(const LinkSendOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace

runtime::Awaitable<std::vector<features::LinkAttachedUser>> LinkCommandRelays::list_link_attached_users() {
  auto triples = co_await service_->list_topology_triples();
  std::vector<features::LinkAttachedUser> users;
  for (auto& [name, host, console] : triples) users.push_back({std::move(name), std::move(host), std::move(console)});
  co_return users;
}

runtime::Awaitable<bool> LinkCommandRelays::broadcast_privileged_command(std::uint16_t message_type,
                                                                         std::string_view actor,
                                                                         protocol::SharedBytes payload, protocol::Encoding encoding,
                                                                         bool has_origin) {
  auto sending = service_->broadcast_client_message(message_type, std::string(actor), std::move(payload), encoding,
                                                    has_origin);
  auto sent = co_await std::move(sending);
  co_return !sent.has_value();
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkCommandRelays::broadcast_privileged_text(
    std::uint16_t message_type, std::string_view actor, std::string_view payload, bool has_origin) {
  auto sending = service_->broadcast_typed_text(message_type, std::string(actor), std::string(payload), has_origin);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkCommandRelays::broadcast_privileged_target(
    std::string_view actor, std::string_view target, std::uint32_t value, std::uint8_t flag) {
  auto sending = service_->broadcast_level_message(std::string(actor), std::string(target) + ' ' + std::to_string(value),
                                                   flag != 0, std::nullopt);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkCommandRelays::broadcast_membership_to_links(
    bool joined, std::string_view nick, std::string_view channel, bool channel_operator, bool voiced) {
  auto sending =
      service_->announce_channel_membership(joined, std::string(channel), std::string(nick), channel_operator, voiced);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

std::vector<RouteTarget> LinkCommandRelays::routes_of(const std::vector<std::string>& user_names) const {
  std::vector<RouteTarget> targets;
  if (!remote_users_) return targets;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
  for (const auto& name : user_names) {
    auto found = remote_users_->lookup_remote_user(name);
    if (!found || !*found) continue;
    if (seen.emplace((*found)->route_id, (*found)->link_generation).second)
      targets.push_back(RouteTarget{(*found)->route_id, (*found)->link_generation});
  }
  return targets;
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkCommandRelays::relay_message_to_links(
    std::uint16_t message_type, std::string_view sender, std::string_view payload, std::vector<std::string> user_names,
    bool broadcast) {
  auto targets = broadcast ? std::vector<RouteTarget>{} : routes_of(user_names);
  auto sending =
      service_->send_text_to_routes(message_type, std::string(sender), std::string(payload), std::move(targets), broadcast);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> LinkCommandRelays::relay_payload_to_links(
    std::uint16_t message_type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
    std::size_t prefix_length, std::vector<std::string> user_names, bool broadcast) {
  auto targets = broadcast ? std::vector<RouteTarget>{} : routes_of(user_names);
  auto sending = service_->forward_payload_to_routes(message_type, std::string(sender), std::move(payload), encoding,
                                                     prefix_length, std::move(targets), broadcast);
  auto sent = co_await std::move(sending);
  co_return as_broadcast(sent);
}

std::optional<LinkTableCell::Guard> LinkBrokering::try_table() const {
  if (!runtime_) return std::nullopt;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto guard = runtime_->table->try_lock()) return guard;
    std::this_thread::yield();
  }
  return std::nullopt;
}

std::uint8_t LinkBrokering::query_route_link_flag(std::uint32_t route_id, std::uint64_t generation) {
  auto table = try_table();
  if (!table) return kNoUsableLink;
  return links::query_route_link_flag(**table, static_cast<std::int32_t>(route_id), generation);
}

runtime::Awaitable<bool> LinkBrokering::send_route_message(std::uint32_t route_id, std::uint64_t generation,
                                                           protocol::Message message) {
  auto sending = send_to_route_task(runtime_, static_cast<std::int32_t>(route_id), generation, std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent == 1;
}

runtime::Awaitable<bool> LinkBrokering::deliver_to_remote_user(std::string_view name, std::uint32_t route_id,
                                                               std::uint64_t generation, protocol::Message message) {
  bool sent = false;
  if (remote_sender_) {
    auto sending = remote_sender_->send_to_remote_user(std::string(name), route_id, generation, std::move(message));
    sent = co_await std::move(sending);
  }
  co_return sent;
}

features::BrokeringLinks::SearchBroadcast LinkBrokering::broadcast_search_to_links(const protocol::Message& search) {
  SearchBroadcast broadcast;
  auto table = try_table();
  if (!table) return broadcast;
  auto routed = broadcast_local_wrapped_with_routes(**table, runtime_->own_route, search);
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

bool LinkBrokering::has_search_routes() {
  if (!runtime_) return true;
  // A busy table answers as its last holder left it. Waiting here would not
  // help: the lock may be handed to a task of this same thread, which
  // cannot run before this call returns.
  if (auto table = runtime_->table->try_lock()) return !(*table)->topology.routes.empty();
  return runtime_->table->last_summary();
}

bool LinkBrokering::route_not_ready(std::uint32_t route_id) {
  auto table = try_table();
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

std::uint8_t LinkBrokering::query_server_link_flag(std::string_view server_name) {
  auto table = try_table();
  if (!table) return kNoUsableLink;
  auto* session = (*table)->find(server_name);
  if (session == nullptr || session->state != LinkSessionState::Synchronized) return kNoUsableLink;
  return session->text_flag;
}

runtime::Awaitable<bool> LinkBrokering::send_server_message(std::string server_name, protocol::Message message) {
  bool sent = false;
  if (runtime_) {
    auto table = co_await runtime_->table->lock();
    auto own = table->topology.link_routes.find(server_name);
    auto* session = table->find(server_name);
    if (own != table->topology.link_routes.end() && session != nullptr)
      sent = send_to_route(*table, own->second, session->generation, runtime_->own_route, std::move(message)) == 1;
  }
  co_return sent;
}

runtime::Awaitable<bool> LinkBrokering::broadcast_to_links(protocol::Message message) {
  auto sending = broadcast_local_message(runtime_, std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent.value_or(0) > 0;
}

runtime::Awaitable<std::vector<features::LinkedServerEntry>> LinkStatusAdapter::list_linked_servers() {
  auto listing = service_->list_network_servers();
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
    if (remote_users_) {
      const auto figures = remote_users_->lookup_link_figures(entry.link_id);
      if (figures.figures_flag != 255) {
        entry.users = static_cast<std::uint64_t>(std::max(figures.figure_a, 0));
        entry.max_users = static_cast<std::uint64_t>(std::max(figures.figure_c, 0));
      }
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

runtime::Awaitable<std::vector<features::LinkLag>> LinkStatusAdapter::list_lag() {
  auto listing = service_->list_link_timings();
  auto timings = co_await std::move(listing);
  std::vector<features::LinkLag> lags;
  for (auto& timing : timings)
    if (timing.milliseconds) lags.push_back(features::LinkLag{std::move(timing.link_name), *timing.milliseconds});
  co_return lags;
}

runtime::Awaitable<std::vector<features::PingRoute>> LinkStatusAdapter::list_ping_routes() {
  auto listing = service_->list_topology_triples();
  auto triples = co_await std::move(listing);
  std::vector<features::PingRoute> routes;
  for (auto& [user, host, console] : triples)
    if (!user.empty()) routes.push_back(features::PingRoute{std::move(host), std::move(user)});
  co_return routes;
}

runtime::Awaitable<std::vector<std::string>> LinkStatusAdapter::list_ping_all_targets() {
  auto listing = service_->list_link_routes();
  auto routes = co_await std::move(listing);
  std::vector<std::string> targets;
  for (const auto& route : routes)
    targets.push_back(std::to_string(route.route_id) + " " + std::to_string(route.generation));
  co_return targets;
}

namespace {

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

runtime::Awaitable<bool> LinkStatusAdapter::send_ping_all(std::vector<std::string> targets, std::uint32_t timestamp,
                                                          std::string operator_name, std::string channel) {
  auto sending = service_->send_pingall(parse_route_targets(targets), timestamp, std::move(operator_name),
                                        std::move(channel));
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

runtime::Awaitable<bool> LinkStatusAdapter::send_server_ping(std::vector<std::string> targets,
                                                             std::uint32_t timestamp) {
  auto sending = service_->send_server_ping(parse_route_targets(targets), timestamp);
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

void LinkCommandRelays::broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) {
  if (scheduler_ == nullptr) return;
  broadcast_channel_to_links(*scheduler_, service_, std::move(names), std::move(channel));
}

runtime::Awaitable<std::optional<features::LinkControlAnswer>> LinkStatusAdapter::control_link(
    features::LinkControlKind kind, std::string server) {
  using Kind = features::LinkControlKind;
  switch (kind) {
    case Kind::Connect: {
      auto connecting = service_->connect_linked_server(std::move(server));
      auto connected = co_await std::move(connecting);
      co_return features::LinkControlAnswer{static_cast<std::uint8_t>(connected.outcome),
                                            std::move(connected.hostname)};
    }
    case Kind::Disconnect:
    case Kind::Kill: {
      if (!hooks_.end_link) co_return features::LinkControlAnswer{1, std::move(server)};
      const bool ended = hooks_.end_link(server);
      co_return features::LinkControlAnswer{static_cast<std::uint8_t>(ended ? 2 : 0), std::move(server)};
    }
    case Kind::Remove: {
      if (!hooks_.remove) co_return features::LinkControlAnswer{3, std::move(server)};
      auto removing = hooks_.remove(std::move(server));
      co_return co_await std::move(removing);
    }
  }
  co_return std::nullopt;
}

}  // namespace brellix::links
