#include "features/search/guild_relay_delivery.h"

#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_registry.h"
#include "channels/channel_views.h"
#include "features/search/direct_browse.h"
#include "features/search/queue_limit.h"
#include "features/search/share_query.h"
#include "observability/event_line.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_membership.h"
#include "protocol/text_payload.h"
#include "registry/return_routes.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "texts/message_renderers.h"

namespace brellix::features {

namespace {

// The channel an invitation names as this server shows it: its stored name
// and topic when it exists here, else the name as received and no topic.
struct InvitedChannel {
  std::string name;
  std::string topic;
};

// The failure code when the channel may not be named to anyone.
std::expected<InvitedChannel, std::uint8_t> invited_channel(const channels::ChannelContext* channels,
                                                            const std::string& received) {
  if (!channels) return InvitedChannel{received, {}};
  auto found = channels::find_channel_snapshot(*channels, received);
  if (!found) return std::unexpected(kGuildRelayUnavailable);
  if (!*found) return InvitedChannel{received, {}};
  // Anonymous and private channels are not shown to others.
  auto visible = channels::visible_channel_name(*channels, received);
  if (!visible) return std::unexpected(kGuildRelayUnavailable);
  if (!*visible) return std::unexpected(kGuildRelayChannelWithheld);
  return InvitedChannel{(*found)->name, (*found)->topic};
}

// The frames one terminal of the target gets (none for a type the body
// form does not carry); nothing when a text cannot be written in its
// encoding.
std::optional<std::vector<protocol::Message>> relay_frames(const BrokeringContext& context,
                                                           const GuildPeerRelay& relay, std::string_view sender,
                                                           std::string_view topic, protocol::Encoding encoding) {
  auto name = protocol::encode_text(sender, encoding);
  if (!name) return std::nullopt;
  std::vector<protocol::Message> frames;
  if (const auto* with_rest = std::get_if<RelayTargetText>(&relay.body)) {
    std::optional<std::string> rest;
    if (with_rest->text) {
      auto encoded = protocol::encode_text(*with_rest->text, encoding);
      if (!encoded) return std::nullopt;
      rest = encoded->to_string();
    }
    if (relay.relayed_type == 626) {
      frames.push_back(protocol::encode_626_message(name->view(), rest));
    } else if (auto message = protocol::encode_751_752_message(relay.relayed_type, name->view(), rest)) {
      frames.push_back(std::move(*message));
    }
  } else if (const auto* invite = std::get_if<RelayTargetChannel>(&relay.body)) {
    auto channel = protocol::encode_text(invite->channel, encoding);
    auto shown_topic = protocol::encode_text(topic, encoding);
    if (!channel || !shown_topic) return std::nullopt;
    auto notice = texts::render_channel_invite_notice_bytes(context.locale, invite->channel, sender, encoding);
    if (!notice) return std::nullopt;
    frames.push_back(protocol::error_message(std::move(*notice)));
    frames.push_back(protocol::encode_430_message(name->view(), channel->view(), shown_topic->view()));
  }
  return frames;
}

// A queue limit in the form the brokering's notices take: the target, the
// file name between double quotes and the limit when there is one.
protocol::QueueLimitRequest queue_limit_request(const RelayTargetFile& file) {
  std::string text = file.nick + " \"" + file.filename + "\"";
  protocol::QueueLimitRequest request;
  request.user = protocol::SharedBytes::copy_of(file.nick);
  request.file_name = protocol::SharedBytes::copy_of(file.filename);
  if (file.number) {
    request.limit = protocol::SharedBytes::copy_of(std::to_string(*file.number));
    text += " " + std::to_string(*file.number);
  }
  request.payload = protocol::SharedBytes::copy_of(text);
  return request;
}

// A 619 for a local downloader: a 620 on the terminal that asked the sender
// for the file. A queue limit nobody here asked for reaches nobody.
std::uint8_t relay_queue_limit_to_local_user(const BrokeringContext& context, const GuildRelaySender& sender,
                                             const RelayTargetFile& file) {
  auto terminals = registry::select_recorded_return_terminals(*context.egress, registry::name_key(file.nick),
                                                              sender.visible_name.value_or(std::string()),
                                                              file.filename);
  if (!terminals || terminals->empty()) return kGuildRelayNoTarget;
  if (!sender.visible_name) return kGuildRelayNoVisibleName;
  QueueLimitActor actor;
  actor.name = *sender.visible_name;
  actor.encoding = protocol::Encoding::Utf8;
  const auto request = queue_limit_request(file);
  // The uploader's files are on its own server: the size reads 0.
  for (const auto& terminal : *terminals) relay_queue_limit_locally(context, terminal, actor, request, file.filename, 0);
  return 0;
}

// A local target: 0 when some terminal took it, else the failure code.
std::uint8_t relay_to_local_user(const BrokeringContext& context, const GuildRelaySender& sender,
                                 const GuildPeerRelay& relay, std::string_view topic) {
  if (const auto* file = std::get_if<RelayTargetFile>(&relay.body)) {
    return relay_queue_limit_to_local_user(context, sender, *file);
  }
  const std::string target = std::visit([](const auto& b) { return b.nick; }, relay.body);
  auto route = context.egress->resolve_user_route(target);
  if (!route) return kGuildRelayNoTarget;
  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  if (!local) return kGuildRelayNoTarget;
  if (!sender.visible_name) return kGuildRelayNoVisibleName;
  if (relay.relayed_type == 751) {
    auto ignored = registry::user_ignores_name(*context.registry, local->target.name_key,
                                               registry::name_key(*sender.visible_name));
    if (!ignored) return kGuildRelayNoTarget;
    if (*ignored) return kGuildRelayIgnored;
  }
  std::optional<std::uint8_t> first_failure;
  bool served = false;
  for (const auto& terminal : context.egress->expand_user_terminals(local->target)) {
    const protocol::Encoding encoding =
        terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
    auto frames = relay_frames(context, relay, *sender.visible_name, topic, encoding);
    if (!frames || frames->empty()) {
      if (!first_failure) first_failure = frames ? kGuildRelayUnsupported : kGuildRelayNotEncodable;
      continue;
    }
    const auto outcome = context.egress->deliver(context.egress->recipient_terminal(terminal), *frames);
    if (outcome == registry::DeliveryOutcome::NoLiveTerminal) {
      if (!first_failure) first_failure = kGuildRelayNoTarget;
      continue;
    }
    if (outcome != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id={} outcome={}",
                                      relay.relayed_type == 430 ? "invite-delivery" : "relay-delivery",
                                      delivery_outcome_name(outcome));
    }
    served = true;
  }
  if (served) return 0;
  return first_failure.value_or(kGuildRelayNoTarget);
}

// The route of the target when it is a user of a linked server.
std::optional<registry::RemoteUserRoute> linked_relay_target(const BrokeringContext& context, const RelayBody& body) {
  const std::string target = std::visit([](const auto& b) { return b.nick; }, body);
  auto route = context.egress->resolve_user_route(target);
  if (!route) return std::nullopt;
  auto* remote = std::get_if<registry::RemoteUserRoute>(&*route);
  if (!remote) return std::nullopt;
  return std::move(*remote);
}

// Along the target's route, from the sender's label, in the text mode of
// the link that carries it: a ping, a pong or a port error as the local
// frame, an invitation, a queue limit or a direct browse in the link form
// of a user's command (the sender, then the command's own fields). 0 when
// the link side took it, else the code.
runtime::Awaitable<std::uint8_t> relay_to_linked_user(std::shared_ptr<const BrokeringContext> context,
                                                      GuildRelaySender sender, GuildPeerRelay relay,
                                                      registry::RemoteUserRoute route) {
  auto links = current_links(*context);
  if (!sender.label || !links) co_return kGuildRelayNoTarget;
  const auto& owner = route.owner;
  if (const auto* file = std::get_if<RelayTargetFile>(&relay.body)) {
    QueueLimitActor actor;
    actor.kind = QueueLimitActor::Kind::Linked;
    actor.name = *sender.label;
    actor.encoding = protocol::Encoding::Utf8;
    auto forwarding = forward_queue_limit_over_link(*context, std::move(actor), queue_limit_request(*file),
                                                    owner.route_id, owner.link_generation);
    co_await std::move(forwarding);
    co_return 0;
  }
  if (const auto* alone = std::get_if<RelayTargetAlone>(&relay.body)) {
    DirectBrowseActor actor;
    actor.kind = DirectBrowseActor::Kind::Linked;
    actor.name = *sender.label;
    actor.address = relay.address;
    actor.data_port = relay.port;
    actor.encoding = protocol::Encoding::Utf8;
    protocol::DirectBrowseRequest request;
    request.user = protocol::SharedBytes::copy_of(alone->nick);
    request.payload = request.user;
    request.kind = relay.relayed_type == 641 ? protocol::DirectBrowseKind::Accept : protocol::DirectBrowseKind::Request;
    auto forwarding = forward_direct_browse_over_link(*context, std::move(actor), std::move(request), owner.route_id,
                                                      owner.link_generation);
    co_await std::move(forwarding);
    co_return 0;
  }
  std::optional<protocol::Message> message;
  if (const auto* invite = std::get_if<RelayTargetChannel>(&relay.body)) {
    // The invitee goes with the channel, as a linked server reads a user's
    // 430: "<inviter> <invitee> <channel>".
    auto payload = encode_for_route_link(*links, owner.route_id, owner.link_generation,
                                         *sender.label + " " + route.nick + " " + invite->channel);
    if (!payload) co_return kGuildRelayNotEncodable;
    message = protocol::Message{430, std::move(*payload)};
  } else {
    const protocol::Encoding encoding =
        protocol::text_encoding(links->query_route_link_flag(owner.route_id, owner.link_generation) == 1);
    auto frames = relay_frames(*context, relay, *sender.label, {}, encoding);
    if (!frames) co_return kGuildRelayNotEncodable;
    if (frames->empty()) co_return kGuildRelayUnsupported;
    message = std::move(frames->front());
  }
  auto delivering = links->deliver_to_remote_user(route.nick, owner.route_id, owner.link_generation, std::move(*message));
  co_return co_await std::move(delivering) ? 0 : kGuildRelayNoTarget;
}

// The target's terminals here, each as its endpoint allows: 0 when some
// terminal was served, else the code of the first failure.
std::uint8_t deliver_direct_browse_locally(const BrokeringContext& context, const GuildRelaySender& sender,
                                           const GuildPeerRelay& relay, const std::string& target_key,
                                           const std::vector<registry::SessionSnapshot>& terminals) {
  const bool accept = relay.relayed_type == 641;
  if (!sender.visible_name) return kGuildRelayNoVisibleName;
  auto ignored = registry::user_ignores_name(*context.registry, target_key, registry::name_key(*sender.visible_name));
  if (!ignored) return kGuildRelayNoTarget;
  if (*ignored) return kGuildRelayIgnored;
  std::optional<std::uint8_t> first_failure;
  bool served = false;
  for (const auto& terminal : terminals) {
    const auto& identity = terminal.identity();
    const bool terminal_addressed = wire_ipv4(terminal.peer_address).value_or(0) != 0;
    // Neither side could accept the other's connection.
    if (relay.address != 0 && relay.port == 0 && identity.data_port == 0 && terminal_addressed) {
      if (!first_failure) first_failure = kGuildRelayBothFirewalled;
      continue;
    }
    auto name = protocol::encode_text(*sender.visible_name, identity.encoding);
    if (!name) {
      if (!first_failure) first_failure = kGuildRelayNotEncodable;
      continue;
    }
    // A request to a terminal that takes connections itself needs no
    // endpoint of the sender.
    std::optional<protocol::DirectBrowseAddress> endpoint;
    if (accept || identity.data_port == 0) endpoint = protocol::DirectBrowseAddress{relay.address, relay.port};
    registry::TerminalTarget to{terminal, registry::name_key(identity.nick), terminal.key_copy, false, {}};
    const auto outcome = context.egress->deliver(context.egress->recipient_terminal(to),
                                                 protocol::encode_direct_browse_message(accept, name->view(), endpoint));
    if (outcome == registry::DeliveryOutcome::NoLiveTerminal) {
      if (!first_failure) first_failure = kGuildRelayNoTarget;
      continue;
    }
    if (outcome != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=guild-delivery outcome={}",
                                      delivery_outcome_name(outcome));
    }
    served = true;
  }
  return served ? 0 : first_failure.value_or(kGuildRelayNoTarget);
}

// A direct browse request (640) or answer (641). The target's terminals
// here get it; with none, a user of a linked server gets it along its link.
runtime::Awaitable<std::uint8_t> relay_direct_browse(std::shared_ptr<GuildService> guild,
                                                     std::shared_ptr<const BrokeringContext> context,
                                                     GuildRelaySender sender, GuildPeerRelay relay) {
  const bool accept = relay.relayed_type == 641;
  if (!accept && relay.relayed_type != 640) co_return kGuildRelayUnsupported;
  if (!context || !context->egress) co_return kGuildRelayUnavailable;
  const std::string target_nick = std::get<RelayTargetAlone>(relay.body).nick;
  const std::string target_key = registry::name_key(target_nick);
  // An answer goes to the terminal that asked this sender, when one did
  // within the window (every terminal otherwise); a request to them all.
  auto terminals = accept && sender.visible_name
                       ? registry::select_return_terminals(*context->egress, target_key, *sender.visible_name,
                                                           std::nullopt, false)
                       : context->registry->snapshot_user_terminals(target_key);
  if (!terminals) co_return kGuildRelayNoTarget;
  if (!terminals->empty()) co_return deliver_direct_browse_locally(*context, sender, relay, target_key, *terminals);
  auto remote = context->egress->remote_users().lookup_remote_user(target_nick);
  if (!remote || !*remote) co_return kGuildRelayNoTarget;
  // The linked server answers with the address it holds for the sender:
  // the sender is presented again with the endpoint of this relay first.
  auto presenting = guild->present_peer_user_to_links(sender.user, relay.address, relay.port);
  if (!co_await std::move(presenting)) co_return kGuildRelayNoTarget;
  registry::RemoteUserRoute route;
  route.nick = (*remote)->nick;
  route.owner = registry::OwningLink{(*remote)->link_generation, (*remote)->route_id};
  auto forwarding = relay_to_linked_user(std::move(context), std::move(sender), std::move(relay), std::move(route));
  co_return co_await std::move(forwarding);
}

}  // namespace

runtime::Awaitable<std::uint8_t> deliver_guild_peer_relay(std::shared_ptr<GuildService> guild,
                                                          std::shared_ptr<const BrokeringContext> context,
                                                          GuildRelaySender sender, GuildPeerRelay relay) {
  std::string topic;
  if (auto* invite = std::get_if<RelayTargetChannel>(&relay.body)) {
    auto shown = guild->shared_channel_context();
    auto channel = invited_channel(shown.get(), invite->channel);
    if (!channel) co_return channel.error();
    invite->channel = std::move(channel->name);
    topic = std::move(channel->topic);
  }
  if (std::holds_alternative<RelayTargetAlone>(relay.body)) {
    auto relaying = relay_direct_browse(std::move(guild), std::move(context), std::move(sender), std::move(relay));
    co_return co_await std::move(relaying);
  }
  if (!context || !context->egress) co_return kGuildRelayUnavailable;
  if (auto linked = linked_relay_target(*context, relay.body)) {
    auto relaying = relay_to_linked_user(std::move(context), std::move(sender), std::move(relay), std::move(*linked));
    co_return co_await std::move(relaying);
  }
  co_return relay_to_local_user(*context, sender, relay, topic);
}

}  // namespace brellix::features
