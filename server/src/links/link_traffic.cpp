#include "links/link_traffic.h"

#include <algorithm>
#include <array>
#include <utility>

#include "channels/text_utilities.h"
#include "links/codec/link_extension.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "protocol/link_payloads.h"

namespace brellix::links {
namespace {

bool deliverable(const LinkSession& session) {
  return session.state == LinkSessionState::Synchronized && session.outbound.has_value();
}

std::optional<protocol::Message> wrap(const LinkTable& table, std::int32_t route, const protocol::Message& inner) {
  auto wrapped = protocol::encode_8003_message(route, inner, table.max_wrapped_payload);
  if (!wrapped) return std::nullopt;
  return std::move(*wrapped);
}

void add_adapted(const LinkDeliveryContext& context, std::vector<LinkDelivery>& deliveries, const LinkSession& target) {
  if (auto delivery = prepare_link_delivery(context, target)) deliveries.push_back(std::move(*delivery));
}

}  // namespace

std::optional<LinkDelivery> prepare_link_delivery(const LinkDeliveryContext& context, const LinkSession& target) {
  if (!target.outbound) return std::nullopt;
  auto adaptation = adapt_link_message(context.source, target.dialect, context.message, context.registered_rows);
  switch (adaptation.outcome) {
    case LinkAdaptation::Outcome::Unchanged: return LinkDelivery{*target.outbound, target.generation, context.wrapped};
    case LinkAdaptation::Outcome::Rewritten: {
      if (!adaptation.message) return std::nullopt;
      auto rewrapped = protocol::encode_8003_message(context.route_id, *adaptation.message, context.max_payload);
      if (!rewrapped) return std::nullopt;
      return LinkDelivery{*target.outbound, target.generation, std::move(*rewrapped)};
    }
    case LinkAdaptation::Outcome::Withheld: return std::nullopt;
  }
  return std::nullopt;
}

std::size_t push_link_deliveries(std::vector<LinkDelivery> deliveries, runtime::SteadyTime now) {
  std::size_t taken = 0;
  for (auto& delivery : deliveries)
    taken += push_link_frame(delivery.queue, std::move(delivery.message), delivery.generation, now) ? 1 : 0;
  return taken;
}

std::optional<RouteDelivery> prepare_route_delivery(const LinkTable& table, std::int32_t route_id,
                                                    std::uint64_t generation, std::int32_t own_route,
                                                    protocol::Message message) {
  const std::string* name = nullptr;
  const auto* session = synchronized_session_of_route(table, route_id, generation, &name);
  if (!session) return std::nullopt;
  if (!route_is_own(table.topology, *name, route_id)) {
    auto relayed = protocol::encode_8007_message(route_id, own_route, message, table.max_wrapped_payload);
    if (!relayed) return std::nullopt;
    message = std::move(*relayed);
  }
  if (!session->outbound) return std::nullopt;
  return RouteDelivery{
      features::LinkOutboundMessage{std::move(message.payload), message.message_type, generation, table.clock->now()},
      *session->outbound};
}

std::uint8_t send_to_route(LinkTable& table, std::int32_t route_id, std::uint64_t generation, std::int32_t own_route,
                           protocol::Message message) {
  auto delivery = prepare_route_delivery(table, route_id, generation, own_route, std::move(message));
  if (!delivery) return 0;
  return delivery->queue.send(std::move(delivery->message)) ? 1 : 0;
}

std::variant<LinkRequestWait, LinkRequestRefusal> request_over_route(LinkTable& table, std::int32_t route_id,
                                                                     std::uint64_t generation, std::int32_t wrap_route,
                                                                     const protocol::Message& message) {
  auto route = table.topology.routes.find(route_id);
  if (route == table.topology.routes.end() || !route_is_own(table.topology, route->second, route_id))
    return LinkRequestRefusal::NoCurrentRoute;
  auto* session = table.find_current(route->second, generation);
  if (!session || session->state != LinkSessionState::Synchronized) return LinkRequestRefusal::NoCurrentRoute;
  auto now = table.clock->now();
  if (now - session->registered_at < table.request_quiet_time ||
      session->request_gate->load(std::memory_order_acquire) != 0)
    return LinkRequestRefusal::NotNow;
  if (!session->outbound) return LinkRequestRefusal::NotSent;
  auto wrapped = wrap(table, wrap_route, message);
  if (!wrapped) return LinkRequestRefusal::NotSent;
  auto [reply_sender, reply] = runtime::make_oneshot<std::uint8_t>();
  features::LinkOutboundMessage request{
      std::move(wrapped->payload),
      wrapped->message_type,
      generation,
      now,
      features::LinkOutboundKind::Request,
      std::make_shared<runtime::OneshotSender<std::uint8_t>>(std::move(reply_sender))};
  if (!session->outbound->send(std::move(request))) return LinkRequestRefusal::NotSent;
  return LinkRequestWait{std::move(reply), session->subscribe_state()};
}

std::optional<std::vector<LinkDelivery>> broadcast_local_wrapped(const LinkTable& table, std::int32_t own_route,
                                                                 const protocol::Message& message) {
  auto wrapped = wrap(table, own_route, message);
  if (!wrapped) return std::nullopt;
  bool ban_mask = carries_ip_ban_mask(message);
  std::vector<LinkDelivery> deliveries;
  for (const auto& [name, session] : table.sessions) {
    (void)name;
    if (!deliverable(session)) continue;
    if (ban_mask && session.dialect != LinkDialect::Brellix) continue;
    deliveries.push_back({*session.outbound, session.generation, *wrapped});
  }
  return deliveries;
}

std::optional<RoutedBroadcast> broadcast_local_wrapped_with_routes(const LinkTable& table, std::int32_t own_route,
                                                                   const protocol::Message& message) {
  auto deliveries = broadcast_local_wrapped(table, own_route, message);
  if (!deliveries) return std::nullopt;
  return RoutedBroadcast{table.topology.routes, std::move(*deliveries)};
}

bool broadcast_local_wrapped_and_hold(LinkTable& table, std::int32_t own_route, const protocol::Message& message) {
  auto wrapped = wrap(table, own_route, message);
  if (!wrapped) return false;
  auto deliveries = broadcast_local_wrapped(table, own_route, message);
  if (!deliveries) return false;
  for (auto& [name, session] : table.sessions) {
    (void)name;
    bool on_the_way = session.state == LinkSessionState::LoggedIn || session.state == LinkSessionState::Synchronizing;
    if (on_the_way && session.outbound) session.held_messages.push_back(*wrapped);
  }
  push_link_deliveries(std::move(*deliveries), table.clock->now());
  return true;
}

bool broadcast_by_dialect_and_hold(LinkTable& table, std::int32_t own_route, const DialectMessages& by_dialect) {
  DialectMessages wrapped;
  for (std::size_t dialect = 0; dialect < by_dialect.size(); ++dialect) {
    if (!by_dialect[dialect]) continue;
    wrapped[dialect] = wrap(table, own_route, *by_dialect[dialect]);
    if (!wrapped[dialect]) return false;
  }
  const auto now = table.clock->now();
  for (auto& [name, session] : table.sessions) {
    (void)name;
    const auto dialect = static_cast<std::size_t>(session.dialect);
    if (dialect >= wrapped.size() || !wrapped[dialect] || !session.outbound) continue;
    if (session.state == LinkSessionState::Synchronized) {
      (void)push_link_frame(*session.outbound, *wrapped[dialect], session.generation, now);
    } else if (session.state == LinkSessionState::LoggedIn || session.state == LinkSessionState::Synchronizing) {
      session.held_messages.push_back(*wrapped[dialect]);
    }
  }
  return true;
}

std::optional<std::vector<LinkDelivery>> broadcast_wrapped_except(const LinkTable& table, std::int32_t route_id,
                                                                  const protocol::Message& message,
                                                                  const std::set<std::string, std::less<>>& excluded,
                                                                  LinkDialect source, bool registered_rows) {
  auto wrapped = wrap(table, route_id, message);
  if (!wrapped) return std::nullopt;
  const LinkDeliveryContext context{source, message, *wrapped, route_id, table.max_wrapped_payload, registered_rows};
  std::vector<LinkDelivery> deliveries;
  for (const auto& [name, session] : table.sessions) {
    if (!deliverable(session) || excluded.contains(name)) continue;
    add_adapted(context, deliveries, session);
  }
  return deliveries;
}

std::optional<std::vector<LinkDelivery>> forward_wrapped_except_and_hold(
    LinkTable& table, std::int32_t route_id, const protocol::Message& message,
    const std::set<std::string, std::less<>>& excluded, LinkDialect source, bool registered_rows) {
  auto wrapped = wrap(table, route_id, message);
  if (!wrapped) return std::nullopt;
  const LinkDeliveryContext context{source, message, *wrapped, route_id, table.max_wrapped_payload, registered_rows};
  std::vector<LinkDelivery> deliveries;
  for (auto& [name, session] : table.sessions) {
    if (excluded.contains(name)) continue;
    if (deliverable(session)) {
      add_adapted(context, deliveries, session);
    } else if (session.state == LinkSessionState::Synchronizing && session.outbound) {
      if (auto held = prepare_link_delivery(context, session)) session.held_messages.push_back(std::move(held->message));
    }
  }
  return deliveries;
}

std::optional<PreparedBroadcast> encode_link_batch(const LinkTable& table, const std::vector<LinkBatchItem>& items,
                                                   const std::set<std::string, std::less<>>& excluded) {
  PreparedBroadcast prepared;
  for (const auto& item : items) {
    auto type = item.message.message_type;
    if (type != 8004 && type != 8011 && type != 8027) return std::nullopt;
    auto wrapped = wrap(table, item.route_id, item.message);
    if (!wrapped) return std::nullopt;
    prepared.messages.push_back(std::move(*wrapped));
  }
  for (const auto& [name, session] : table.sessions) {
    if (excluded.contains(name) || !deliverable(session)) continue;
    prepared.targets.push_back({session.generation, *session.outbound});
  }
  return prepared;
}

bool floods_after_local_handling(std::uint16_t inner_type) {
  static constexpr std::array<std::uint16_t, 19> kAfterLocal{606, 610, 611,  612,  613,  614,  622,  623,  625,  627,
                                                             628, 753, 8004, 8008, 8020, 8116, 8117, 8124, 10200};
  return std::ranges::binary_search(kAfterLocal, inner_type);
}

std::variant<AdmittedMessage, InboundRefusal> admit_inbound_wrapped(const LinkTable& table, std::string_view sender,
                                                                    std::uint64_t generation,
                                                                    const protocol::Message& frame, bool local_delivery,
                                                                    bool registered_rows) {
  auto it = table.sessions.find(sender);
  if (it == table.sessions.end()) return InboundRefusal::Discard;
  const auto& source = it->second;
  if (source.generation != generation) return InboundRefusal::StaleSender;
  const auto& topology = table.topology;
  auto from_sender = [&](std::int32_t origin) {
    auto route = topology.routes.find(origin);
    return route != topology.routes.end() && route->second == sender && admits_messages(source.state);
  };
  auto flood_targets = [&](auto&& each) {
    for (const auto& name : topology.direct_links) {
      if (name == sender) continue;
      auto target = table.sessions.find(name);
      if (target != table.sessions.end() && deliverable(target->second)) each(target->second);
    }
  };

  auto envelope = protocol::parse_8003_envelope(frame, table.max_wrapped_payload);
  if (envelope) {
    auto origin = static_cast<std::int32_t>(envelope->origin.value);
    if (envelope->inner_type == 0 || !from_sender(origin)) return InboundRefusal::Discard;
    AdmittedMessage admitted{protocol::Message{envelope->inner_type, envelope->inner_payload}, frame, origin, {}};
    auto type = envelope->inner_type;
    const LinkDeliveryContext context{source.dialect, admitted.inner, frame, origin, table.max_wrapped_payload,
                                      registered_rows};
    flood_targets([&](const LinkSession& target) {
      // Topology messages never flood; account records only with local
      // delivery and within the sender's dialect class (the two build-19
      // dialects are one class).
      const channels::LinkRelayView view{static_cast<std::uint8_t>(target.state),
                                         static_cast<std::uint8_t>(target.dialect)};
      if (!channels::link_relay_qualifies(view, static_cast<std::uint8_t>(source.dialect), type, local_delivery))
        return;
      add_adapted(context, admitted.deliveries, target);
    });
    if (!floods_after_local_handling(type)) {
      push_link_deliveries(std::move(admitted.deliveries), table.clock->now());
      admitted.deliveries.clear();
    }
    return admitted;
  }
  if (envelope.error() == protocol::LinkParseError::TooLong) return InboundRefusal::Discard;
  // The flood-only form: a first field too large for a message type, which
  // this server does not read but passes on unchanged.
  auto origin = protocol::parse_8003_route_only(frame, table.max_wrapped_payload);
  if (!origin || !from_sender(static_cast<std::int32_t>(origin->value))) return InboundRefusal::Discard;
  auto now = table.clock->now();
  flood_targets([&](const LinkSession& target) {
    auto queue = *target.outbound;
    push_link_frame(queue, frame, target.generation, now);
  });
  return InboundRefusal::Relayed;
}

std::variant<LinkNoticeRelay, LinkNoticeRelayRefusal> relay_link_error_message(const LinkTable& table,
                                                                               std::string_view sender,
                                                                               std::uint64_t generation,
                                                                               const protocol::Message& frame) {
  auto it = table.sessions.find(sender);
  if (it == table.sessions.end()) return LinkNoticeRelayRefusal::UnknownSender;
  const auto& source = it->second;
  if (source.generation != generation) return LinkNoticeRelayRefusal::StaleGeneration;
  if (source.state == LinkSessionState::Retired) return LinkNoticeRelayRefusal::UnknownSender;
  if (source.state != LinkSessionState::Synchronized) return LinkNoticeRelayRefusal::NotSynchronized;
  auto deliver = [&](std::uint8_t category, std::string_view text) -> std::uint64_t {
    return table.notices ? deliver_link_error_notice(*table.notices, category, text) : 0;
  };
  if (frame.message_type != 8003) {
    auto notice = parse_link_error_notice(frame, table.max_wrapped_payload);
    if (!notice) return LinkNoticeRelayRefusal::Unreadable;
    return LinkNoticeRelay{deliver(notice->code, notice->text.view()), 0, 0};
  }
  auto notice = protocol::parse_8003_notice(frame, table.max_wrapped_payload);
  if (!notice) return LinkNoticeRelayRefusal::Unreadable;
  auto plan = plan_forwarding(table.topology, sender);
  if (!plan) return LinkNoticeRelayRefusal::NoPlan;
  LinkNoticeRelay relay{deliver(notice->category, notice->text.view()), 0, 0};
  auto now = table.clock->now();
  for (const auto& name : *plan) {
    auto target = table.sessions.find(name);
    bool taken = false;
    if (target != table.sessions.end() && deliverable(target->second)) {
      auto queue = *target->second.outbound;
      taken = push_link_frame(queue, frame, target->second.generation, now);
    }
    ++(taken ? relay.forwarded : relay.not_forwarded);
  }
  return relay;
}

void record_link_event(LinkTable& table, LinkEvent event) {
  if (auto kind = link_failure_kind(event.kind)) table.failure_kinds[lower_ascii_text(event.hostname)] = *kind;
  if (table.notices) notify_link_event(*table.notices, std::move(event));
}

}  // namespace brellix::links
