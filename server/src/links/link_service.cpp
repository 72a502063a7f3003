#include "links/link_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <limits>
#include <utility>

#include "encoding/cp932.h"
#include "features/command/wallops.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_writers.h"
#include "links/codec/transport_utilities.h"
#include "links/link_traffic.h"
#include "protocol/hotlist_notices.h"
#include "protocol/link_payloads.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"

namespace brellix::links {
namespace {

using Error = LinkBroadcastError;

std::optional<std::string> to_cp932(std::string_view text) {
  auto bytes = encoding::encode_cp932(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

protocol::Message message_of(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

// Only these types may lose the end of their second text to fit.
bool may_be_cut(std::uint16_t type) { return type == 627 || type == 628 || type == 652; }

// 8009 and 8010: channel, user, route id and two flags as "1" or "0".
protocol::Message channel_state_message(std::uint16_t type, std::string_view channel, std::string_view user,
                                        std::int32_t route) {
  return message_of(type, std::string(channel) + ' ' + std::string(user) + ' ' + std::to_string(route) + " 1 1");
}

// Every entry of the directory in listing order.
template <typename Visit>
void walk_directory(const ServerDirectory& directory, Visit visit) {
  for (const auto& [name, link] : directory.links) visit(link.entry);
  for (const auto& [name, link] : directory.links) {
    for (const auto& entry : link.behind) visit(entry);
  }
}

NetworkServerRecord server_record(const TopologyEntry& entry) {
  return {entry.hostname, entry.alias, entry.first_text, entry.port, entry.alias_flag, entry.route_id, {}, {}};
}

// A send to the routes of `targets` (every link with `all_links`), with the
// table held; `targets` is not empty unless `all_links`. Targets all on one
// route get the message addressed to it; any other send goes to every link.
LinkSendOutcome send_to_routes_held(LinkTable& table, std::int32_t own_route, std::uint16_t message_type,
                                    std::string_view payload, const std::vector<RouteTarget>& targets, bool all_links) {
  if (payload.size() > table.max_wrapped_payload) return std::unexpected(Error::PayloadTooLarge);
  auto message = message_of(message_type, payload);
  if (!all_links) {
    const RouteTarget& first = targets.front();
    if (std::ranges::all_of(targets, [&](const RouteTarget& target) { return target.route_id == first.route_id; })) {
      if (send_to_route(table, static_cast<std::int32_t>(first.route_id), first.generation, own_route,
                        std::move(message)) != 1)
        return std::unexpected(Error::RuntimeUnavailable);
      return 1;
    }
  } else if (table.topology.routes.empty()) {
    return 0;
  }
  auto deliveries = broadcast_local_wrapped(table, own_route, message);
  if (!deliveries) return std::unexpected(Error::RuntimeUnavailable);
  const std::uint64_t sent = all_links ? table.topology.routes.size() : deliveries->size();
  push_link_deliveries(std::move(*deliveries), table.clock->now());
  return sent;
}

}  // namespace

// kept alive by: the runtime's shared handle, held by value
runtime::Awaitable<std::optional<std::uint64_t>> broadcast_local_message(std::shared_ptr<LinkRuntime> runtime,
                                                                         protocol::Message message) {
  auto table = co_await runtime->table->lock();
  const std::uint64_t routes = table->topology.routes.size();
  if (routes == 0) co_return 0;
  auto deliveries = broadcast_local_wrapped(*table, runtime->own_route, message);
  if (!deliveries) co_return std::nullopt;
  push_link_deliveries(std::move(*deliveries), table->clock->now());
  co_return routes;
}

runtime::Awaitable<LinkSendOutcome> LinkService::broadcast_typed_text(std::uint16_t message_type, std::string first,
                                                                      std::string second, std::optional<bool> skip) {
  if (skip.value_or(false)) co_return 0;
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  std::string payload;
  {
    auto table = co_await runtime_->table->lock();
    if (table->topology.routes.empty()) co_return 0;
    auto first_bytes = to_cp932(first);
    auto second_bytes = to_cp932(second);
    if (!first_bytes || !second_bytes) co_return std::unexpected(Error::EncodingUnavailable);
    const std::uint64_t room =
        protocol::envelope_payload_room(message_type, runtime_->own_route, table->max_wrapped_payload);
    const std::uint64_t used = first_bytes->size() + 1;
    const std::uint64_t allowed = room > used ? room - used : 0;
    const std::size_t fits = features::truncate_to_char_boundary(*second_bytes, allowed, protocol::Encoding::Cp932);
    if (fits < second_bytes->size()) {
      if (!may_be_cut(message_type)) co_return std::unexpected(Error::PayloadTooLarge);
      second_bytes->resize(fits);
    }
    if (!second.empty() && second_bytes->empty()) co_return std::unexpected(Error::PayloadTooLarge);
    payload = join_with_space(*first_bytes, *second_bytes);
  }
  auto sent = co_await broadcast_local_message(runtime_, message_of(message_type, payload));
  if (!sent) co_return std::unexpected(Error::RuntimeUnavailable);
  co_return *sent;
}

runtime::Awaitable<LinkSendOutcome> LinkService::broadcast_client_message(std::uint16_t message_type, std::string text,
                                                                          protocol::SharedBytes payload, protocol::Encoding encoding,
                                                                          std::optional<bool> skip) {
  auto decoded = protocol::decode_text(payload.view(), encoding);
  if (!decoded) co_return std::unexpected(Error::EncodingUnavailable);
  co_return co_await broadcast_typed_text(message_type, std::move(text), std::move(*decoded), skip);
}

runtime::Awaitable<LinkSendOutcome> LinkService::broadcast_ban_record(std::string text) {
  co_return co_await broadcast_typed_text(8014, std::move(text), {}, std::nullopt);
}

runtime::Awaitable<LinkSendOutcome> LinkService::broadcast_level_message(std::string first, std::string second,
                                                                         bool speed, std::optional<bool> skip) {
  co_return co_await broadcast_typed_text(speed ? 625 : 613, std::move(first), std::move(second), skip);
}

runtime::Awaitable<LinkSendOutcome> LinkService::relay_error_notice(std::uint8_t category, std::string text) {
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto bytes = to_cp932(text);
  if (!bytes) co_return std::unexpected(Error::EncodingUnavailable);
  auto table = co_await runtime_->table->lock();
  const std::uint64_t routes = table->topology.routes.size();
  if (routes == 0) co_return 0;
  auto notice = protocol::encode_8015_message(category, *bytes, table->max_wrapped_payload);
  if (!notice) co_return std::unexpected(Error::PayloadTooLarge);
  auto deliveries = broadcast_local_wrapped(*table, runtime_->own_route, *notice);
  if (!deliveries) co_return std::unexpected(Error::PayloadTooLarge);
  push_link_deliveries(std::move(*deliveries), table->clock->now());
  co_return routes;
}

runtime::Awaitable<LinkSendOutcome> LinkService::announce_channel_membership(bool join, std::string channel,
                                                                             std::string user, bool channel_operator,
                                                                             bool voiced) {
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto table = co_await runtime_->table->lock();
  const std::uint64_t routes = table->topology.routes.size();
  if (routes == 0) co_return 0;
  auto channel_bytes = to_cp932(channel);
  auto user_bytes = to_cp932(user);
  if (!channel_bytes || !user_bytes) co_return std::unexpected(Error::EncodingUnavailable);
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_raw_field(*user_bytes);
  writer.push_raw_field(*channel_bytes);
  auto membership = writer.finish(join ? 400 : 401);
  if (!membership) co_return std::unexpected(Error::EncodingUnavailable);
  std::vector<protocol::Message> messages{std::move(*membership)};
  if (join && channel_operator)
    messages.push_back(channel_state_message(8010, *channel_bytes, *user_bytes, runtime_->own_route));
  if (join && voiced) messages.push_back(channel_state_message(8009, *channel_bytes, *user_bytes, runtime_->own_route));
  // Every message is wrapped before any is queued: all or nothing.
  std::vector<std::vector<LinkDelivery>> batches;
  for (const auto& message : messages) {
    auto deliveries = broadcast_local_wrapped(*table, runtime_->own_route, message);
    if (!deliveries) co_return std::unexpected(Error::PayloadTooLarge);
    batches.push_back(std::move(*deliveries));
  }
  const auto now = table->clock->now();
  for (auto& batch : batches) push_link_deliveries(std::move(batch), now);
  co_return routes;
}

runtime::Awaitable<LinkSendOutcome> LinkService::broadcast_registered_account(RegisteredAccountRecord record) {
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto message = encode_registered_account(record);
  if (!message) co_return std::unexpected(Error::EncodingUnavailable);
  auto sent = co_await broadcast_local_message(runtime_, std::move(*message));
  if (!sent) co_return std::unexpected(Error::PayloadTooLarge);
  co_return *sent;
}

runtime::Awaitable<LinkSendOutcome> LinkService::send_to_routes(std::uint16_t message_type, std::string payload,
                                                                std::vector<RouteTarget> targets, bool all_links) {
  // Nothing to send: the table is not waited for. Every channel line of a
  // channel without remote members comes here, and under load the lock's
  // hand-over from holder to holder made the talkers queue behind each other.
  if (!all_links && targets.empty()) co_return 0;
  // A channel line with remote members comes here too: the sends handed in
  // together run in one hold of the table.
  auto step = [own_route = runtime_->own_route, message_type, payload = std::move(payload),
               targets = std::move(targets), all_links](LinkTable& table) {
    return send_to_routes_held(table, own_route, message_type, payload, targets, all_links);
  };
  auto sent = co_await runtime_->table->apply(std::move(step));
  if (!sent) co_return std::unexpected(Error::RuntimeUnavailable);
  co_return std::move(*sent);
}

runtime::Awaitable<LinkSendOutcome> LinkService::send_text_to_routes(std::uint16_t message_type, std::string first,
                                                                     std::string second,
                                                                     std::vector<RouteTarget> targets, bool all_links) {
  auto second_bytes = to_cp932(second);
  if (!second_bytes) co_return std::unexpected(Error::EncodingUnavailable);
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto first_bytes = to_cp932(first);
  if (!first_bytes) co_return std::unexpected(Error::EncodingUnavailable);
  co_return co_await send_to_routes(message_type, *first_bytes + ' ' + *second_bytes, std::move(targets), all_links);
}

runtime::Awaitable<LinkSendOutcome> LinkService::forward_payload_to_routes(
    std::uint16_t message_type, std::string first, protocol::SharedBytes payload, protocol::Encoding encoding,
    std::size_t prefix_length, std::vector<RouteTarget> targets, bool all_links) {
  if (prefix_length > payload.size()) co_return std::unexpected(Error::EncodingUnavailable);
  auto recoded = recode_payload_prefix(payload.view(), encoding == protocol::Encoding::Utf8 ? LinkTextMode::Utf8 : LinkTextMode::Cp932,
                                       prefix_length, LinkTextMode::Cp932);
  if (!recoded) co_return std::unexpected(Error::EncodingUnavailable);
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto first_bytes = to_cp932(first);
  if (!first_bytes) co_return std::unexpected(Error::EncodingUnavailable);
  co_return co_await send_to_routes(message_type, *first_bytes + ' ' + *recoded, std::move(targets), all_links);
}

runtime::Awaitable<std::vector<RouteTarget>> LinkService::list_link_routes() {
  std::vector<RouteTarget> routes;
  if (!runtime_) co_return routes;
  auto table = co_await runtime_->table->lock();
  for (const auto& [route, server] : table->topology.routes) {
    auto session = table->sessions.find(server);
    if (session != table->sessions.end() && session->second.state == LinkSessionState::Synchronized)
      routes.push_back({static_cast<std::uint32_t>(route), session->second.generation});
  }
  co_return routes;
}

runtime::Awaitable<LinkSendOutcome> LinkService::send_server_ping(std::vector<RouteTarget> targets,
                                                                  std::uint32_t request_id) {
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto ping = protocol::encode_10120_message(static_cast<std::uint64_t>(runtime_->own_route), request_id);
  if (!ping) co_return std::unexpected(Error::RuntimeUnavailable);
  auto table = co_await runtime_->table->lock();
  bool all_queued = true;
  for (const auto& target : targets) {
    all_queued &= send_to_route(*table, static_cast<std::int32_t>(target.route_id), target.generation,
                                runtime_->own_route, *ping) == 1;
  }
  if (!all_queued) co_return std::unexpected(Error::RuntimeUnavailable);
  co_return targets.size();
}

runtime::Awaitable<LinkSendOutcome> LinkService::send_pingall(std::vector<RouteTarget> targets,
                                                              std::uint32_t request_id, std::string first,
                                                              std::string second) {
  if (!running()) co_return std::unexpected(Error::RuntimeUnavailable);
  auto table = co_await runtime_->table->lock();
  bool failed = false;
  for (const auto& target : targets) {
    const auto route_id = static_cast<std::int32_t>(target.route_id);
    protocol::Encoding encoding = protocol::Encoding::Cp932;
    if (auto route = table->topology.routes.find(route_id); route != table->topology.routes.end()) {
      const auto* session = table->find_current(route->second, target.generation);
      encoding = protocol::text_encoding(session && session->state == LinkSessionState::Synchronized && session->text_flag == 1);
    }
    auto first_bytes = encoding == protocol::Encoding::Utf8 ? std::optional<std::string>(first) : to_cp932(first);
    auto second_bytes = encoding == protocol::Encoding::Utf8 ? std::optional<std::string>(second) : to_cp932(second);
    std::optional<protocol::Message> ping;
    if (first_bytes && second_bytes)
      ping = protocol::encode_10120_pingall(runtime_->own_route, request_id, *first_bytes, *second_bytes);
    if (!ping || send_to_route(*table, route_id, target.generation, runtime_->own_route, std::move(*ping)) != 1)
      failed = true;
  }
  if (failed) co_return std::unexpected(Error::RuntimeUnavailable);
  co_return targets.size();
}

runtime::Awaitable<std::vector<std::tuple<std::string, std::string, std::string>>>
LinkService::list_topology_triples() {
  std::vector<std::tuple<std::string, std::string, std::string>> triples;
  if (!runtime_) co_return triples;
  auto directory = co_await runtime_->directory->lock();
  walk_directory(*directory, [&](const TopologyEntry& entry) {
    triples.emplace_back(entry.third_text, entry.hostname, entry.second_text);
  });
  co_return triples;
}

runtime::Awaitable<std::vector<NetworkServerRecord>> LinkService::list_network_servers() {
  std::vector<NetworkServerRecord> records;
  if (!runtime_) co_return records;
  auto directory = co_await runtime_->directory->lock();
  for (const auto& [name, link] : directory->links) {
    records.push_back(server_record(link.entry));
    for (const auto& entry : link.behind) {
      auto record = server_record(entry);
      const TopologyEntry* parent = link.entry.route_id == entry.parent_route_id ? &link.entry : nullptr;
      for (const auto& other : link.behind) {
        if (!parent && other.route_id == entry.parent_route_id) parent = &other;
      }
      if (parent) {
        record.parent_hostname = parent->hostname;
        record.parent_alias = parent->alias;
      }
      records.push_back(std::move(record));
    }
  }
  co_return records;
}

runtime::Awaitable<std::vector<LinkTiming>> LinkService::list_link_timings() {
  std::vector<LinkTiming> timings;
  if (!runtime_) co_return timings;
  auto directory = co_await runtime_->directory->lock();
  auto table = co_await runtime_->table->lock();
  const auto now = table->clock->now();
  for (const auto& [name, link] : directory->links) {
    (void)link;
    std::optional<std::uint64_t> elapsed;
    if (const auto* session = table->find(name)) {
      auto cell = session->timing->lock_ignoring_poison();
      if (*cell)
        elapsed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - **cell).count());
    }
    timings.push_back({name, elapsed});
  }
  co_return timings;
}

runtime::Awaitable<ConnectResult> LinkService::connect_linked_server(std::string target_text) {
  ConnectResult result{ConnectOutcome::Refused, target_text};
  const auto target = parse_link_target_text(target_text);
  if (!target.valid || !runtime_ || !runtime_->repository || !runtime_->blocking_pool) co_return result;
  auto lookup = [repository = *runtime_->repository, spec = target.host + ':' + std::to_string(target.port)] {
    return find_linked_server(repository, spec);
  };
  auto found = co_await runtime::run_blocking(*runtime_->blocking_pool, std::move(lookup));
  if (!found || !*found) co_return result;
  if (!**found) {
    result.outcome = ConnectOutcome::NotConfigured;
    co_return result;
  }
  LinkTarget stored = std::move(***found);
  result.hostname = stored.hostname;
  if (runtime_->stopping->load() || runtime_->state.expired() || !runtime_->local_endpoint ||
      !runtime_->start_outbound_link)
    co_return result;
  auto password = find_link_password(*runtime_->passwords, stored.hostname, stored.port);
  if (!password) co_return result;

  std::uint64_t generation = runtime_->generations->fetch_add(1) + 1;
  if (generation == 0) generation = std::numeric_limits<std::uint64_t>::max();
  {
    auto table = co_await runtime_->table->lock();
    if (is_announced_neighbour(table->topology, stored.hostname)) {
      result.outcome = ConnectOutcome::AlreadyLinked;
      co_return result;
    }
    table->topology.direct_links.insert(stored.hostname);
    if (!reserve_link_name(*table, stored.hostname, generation)) {
      result.outcome = ConnectOutcome::AlreadyLinked;
      co_return result;
    }
  }
  const std::chrono::milliseconds interval(runtime_->reconnect_interval_ms);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
  runtime_->start_outbound_link(OutboundLinkStart{std::move(stored), std::move(*password), *runtime_->local_endpoint,
                                                  generation, seconds, interval - seconds});
  result.outcome = ConnectOutcome::Connecting;
  co_return result;
}

runtime::Awaitable<std::vector<std::string>> resolve_host(std::string host) {
  std::vector<std::string> addresses;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(executor);
  try {
    auto results = co_await resolver.async_resolve(host, "0", boost::asio::use_awaitable);
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  } catch (const boost::system::system_error&) {
    addresses.clear();  // a failed resolution lists nothing
  }
  co_return addresses;
}

}  // namespace brellix::links
