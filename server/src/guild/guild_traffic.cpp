#include "guild/guild_traffic.h"

#include <expected>
#include <utility>

#include "features/search/direct_browse.h"
#include "features/search/share_query.h"
#include "features/transfer/guild_transfer.h"
#include "features/transfer/queue_limit.h"
#include "channels/channel_registry.h"
#include "channels/channel_links.h"
#include "channels/channel_text.h"
#include "channels/channel_views.h"
#include "channels/member_delivery.h"
#include "channels/wire_texts.h"
#include "guild/guild_channels.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "registry/return_routes.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_preferences.h"
#include "registry/user_egress.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_membership.h"
#include "texts/message_renderers.h"
#include "support/unicode.h"
#include "texts/protocol_text.h"
#include "texts/protocol_text_key.h"

namespace brellix::guild {

namespace {

constexpr std::uint16_t kPrivateMessage = 205;

bool blank(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return false;
    if (!support::is_white_space(*code_point)) return false;
  }
  return true;
}

void answer_im_failure(GuildService& service, const PeerContext& peer, const wire::PrivateMessage& message,
                       std::uint8_t code) {
  (void)service.try_send_to_peer(peer.sender, wire::PrivateMessageFailure{service.read_local_guild_identity().server_name,
                                                                          message.from, message.to, code});
}

runtime::Awaitable<void> handle_private_message(std::shared_ptr<GuildService> service, PeerContext* peer,
                                                wire::PrivateMessage message) {
  auto sender = find_session_user(*service, *peer, message.from);
  if (!sender) {
    (void)service->try_send_to_peer(peer->sender, wire::PeerError{9030, kPeerErrorUnknownUser, {}});
    co_return;
  }
  auto context = service->attachments().context;
  if (!context || !context->egress) {
    answer_im_failure(*service, *peer, message, kImNotOnline);
    co_return;
  }
  auto found = context->egress->resolve_private_message_target(message.to);
  if (!found) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-target");
    answer_im_failure(*service, *peer, message, kImNotOnline);
    co_return;
  }
  if (std::holds_alternative<std::monostate>(*found)) {
    // Not online here: stored for the absent user when the message service
    // is attached; either way the sender learns it was not delivered.
    const std::optional<std::string>& name = sender->label ? sender->label : sender->visible_name;
    if (name && service->offline_store() && !message.text.empty() && !blank(message.text)) {
      co_await relay_offline_message(service, *name, message.to, message.text);
    }
    answer_im_failure(*service, *peer, message, kImNotOnline);
    co_return;
  }
  const auto* local = std::get_if<registry::LocalMessageTarget>(&*found);
  const auto* linked = std::get_if<registry::RemoteMessageTarget>(&*found);
  const std::optional<std::string>& shown = local ? sender->visible_name : sender->label;
  if (!shown) {
    answer_im_failure(*service, *peer, message, local ? kImNoVisibleName : kImNotOnline);
    co_return;
  }
  const bool messages_off = local ? local->messages_off : linked->messages_off;
  if (messages_off) co_return;
  const std::uint64_t level = local ? local->level : linked->level;
  const bool cloaked = local ? local->cloaked : linked->cloaked;
  if (cloaked && level >= 2) {
    answer_im_failure(*service, *peer, message, kImNotOnline);
    co_return;
  }
  if (local) {
    auto ignored = registry::user_ignores_name(*context->registry, local->target.name_key, registry::name_key(*shown));
    if (!ignored) {
      answer_im_failure(*service, *peer, message, kImNotOnline);
      co_return;
    }
    if (*ignored) {
      answer_im_failure(*service, *peer, message, kImRefused);
      co_return;
    }
  }
  if (message.text.empty() || blank(message.text)) co_return;
  if (local) {
    if (!protocol::encode_text(*shown, local->encoding) ||
        !protocol::encode_text(message.text, local->encoding)) {
      answer_im_failure(*service, *peer, message, kImNotEncodable);
      co_return;
    }
    const auto outcome = context->egress->deliver_frames_to_user(local->target.name_key, *shown, message.text, true);
    if (outcome == registry::DeliveryOutcome::NoLiveTerminal) {
      answer_im_failure(*service, *peer, message, kImRefused);
    } else if (outcome != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-delivery");
    }
    co_return;
  }
  auto links = features::current_links(*context);
  if (!links) {
    answer_im_failure(*service, *peer, message, kImNotOnline);
    co_return;
  }
  const protocol::Encoding encoding = protocol::text_encoding(links->query_route_link_flag(linked->owner.route_id, linked->owner.link_generation) == 1);
  auto name = protocol::encode_text(*shown, encoding);
  auto text = protocol::encode_text(message.text, encoding);
  if (!name || !text) {
    answer_im_failure(*service, *peer, message, kImNotEncodable);
    co_return;
  }
  std::string payload(name->view());
  payload += ' ';
  payload += text->view();
  auto deliver = links->deliver_to_remote_user(linked->nick, linked->owner.route_id, linked->owner.link_generation,
                                               protocol::Message{kPrivateMessage, protocol::SharedBytes::copy_of(payload)});
  if (!co_await std::move(deliver)) observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=im-delivery");
}

// Takes one count of a failure the local sender is not to hear about.
bool consume_suppressed_failure(GuildService& service, const PeerContext& peer, std::string_view from,
                                std::string_view to) {
  auto table = service.peer_table().lock();
  if (!table) return false;
  auto entry = (*table)->find(peer.peer_key);
  if (entry == (*table)->end() || !entry->second.session || entry->second.session->token != peer.token) return false;
  auto& pairs = entry->second.private_message_pairs;
  auto found = pairs.find(std::make_pair(std::string(from), std::string(to)));
  if (found == pairs.end()) return false;
  if (--found->second == 0) pairs.erase(found);
  return true;
}

// The display name of a peer's user for notices: its visible name, else the
// nick as the peer wrote it.
std::string display_name(GuildService& service, const PeerContext& peer, std::string_view nick) {
  auto found = service.presence().find_peer_user(peer.peer_key, peer.token, nick);
  if (found && *found && (*found)->visible_name) return *(*found)->visible_name;
  return std::string(nick);
}

// Each terminal of the local sender gets the message `message_for` makes for
// it (none: the terminal is skipped); `failure_line` is logged when some
// delivery was refused and none taken.
template <typename MessageFor>
void notify_sender_terminals(GuildService& service, std::string_view sender, std::string_view failure_line,
                             MessageFor message_for) {
  auto context = service.attachments().context;
  if (!context || !context->egress) return;
  auto terminals = context->registry->snapshot_user_terminals(registry::name_key(sender));
  if (!terminals) return;
  const channels::TextTemplate offline{
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, context->locale)),
      std::string(texts::lookup_protocol_text(texts::Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, context->locale))};
  bool delivered = false;
  bool refused = false;
  for (auto& terminal : *terminals) {
    std::optional<protocol::Message> message = message_for(*context, offline, terminal);
    if (!message) continue;
    registry::TerminalTarget to{terminal, registry::name_key(sender), terminal.key_copy, false, {}};
    const auto outcome = context->egress->deliver_frames_to_terminal(to, {std::move(*message)});
    if (outcome == registry::DeliveryOutcome::Delivered) {
      delivered = true;
    } else if (outcome != registry::DeliveryOutcome::NoLiveTerminal) {
      refused = true;
    }
  }
  if (refused && !delivered) observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id={}", failure_line);
}

// The "could not reach" notice of a local sender, on each of its terminals.
void deliver_failure_notice(GuildService& service, std::string_view sender, const std::string& target_name,
                            std::string_view failure_line) {
  notify_sender_terminals(
      service, sender, failure_line,
      [&](const features::BrokeringContext& context, const channels::TextTemplate& offline,
          const registry::SessionSnapshot& terminal) -> std::optional<protocol::Message> {
        if (terminal.identity().mode_error) return std::nullopt;
        auto notice =
            channels::fit_text_in_template(offline, target_name, terminal.identity().encoding, context.max_payload);
        if (!notice) return std::nullopt;
        return protocol::error_message(*notice);
      });
}

// A direct browse the peer could not pass on: a 642 on each terminal of the
// local sender, with the firewall notice (naming the target for a request)
// when neither side could connect, else the "could not reach" notice.
void deliver_direct_browse_failure(GuildService& service, std::string_view sender, const std::string& target_name,
                                   std::uint16_t relayed_type, std::uint8_t code) {
  notify_sender_terminals(
      service, sender, "relay-failure-notice",
      [&](const features::BrokeringContext& context, const channels::TextTemplate& offline,
          const registry::SessionSnapshot& terminal) -> std::optional<protocol::Message> {
        const protocol::Encoding encoding = terminal.identity().encoding;
        auto name = protocol::encode_text(target_name, encoding);
        if (!name) return std::nullopt;
        channels::WireText text;
        if (code == 16) {
          text = channels::render_both_firewalled_notice(
              context.locale, relayed_type == 640 ? std::optional<std::string_view>(target_name) : std::nullopt, encoding);
        } else {
          text = channels::fit_text_in_template(offline, target_name, encoding, context.max_payload);
        }
        if (!text) return std::nullopt;
        return protocol::encode_642_message(name->view(), text->view());
      });
}

// --- transfers

features::GuildTransferRequest transfer_request(const PeerContext& peer, const RemoteUser& sender,
                                                 std::string target, std::string file_name) {
  features::GuildTransferRequest request;
  request.target = std::move(target);
  request.file_name = std::move(file_name);
  request.requester_for_clients = sender.visible_name;
  request.requester_for_links = sender.label;
  request.link_speed = sender.speed;
  request.peer = peer.peer_key;
  return request;
}

runtime::Awaitable<void> relay_transfer_request(std::shared_ptr<GuildService> service, PeerContext* peer,
                                                std::string from, std::string to, std::string file_name,
                                                features::GuildTransferRequest request) {
  const std::string server = service->read_local_guild_identity().server_name;
  auto attached = service->attachments();
  if (!attached.context || !attached.gates) {
    (void)service->try_send_to_peer(peer->sender, wire::TransferFailure{server, from, 3, to, file_name});
    co_return;
  }
  auto delivering =
      features::deliver_guild_transfer_request(*attached.context, *attached.gates, std::move(request));
  const auto result = co_await std::move(delivering);
  if (result.status == 1) {
    (void)service->try_send_to_peer(peer->sender, wire::TransferRefused{{server, from, to, file_name}});
  } else if (result.status == 2) {
    (void)service->try_send_to_peer(peer->sender, wire::TransferFailure{server, from, result.reason, to, file_name});
  }
}

runtime::Awaitable<void> relay_transfer_notice(std::shared_ptr<GuildService> service,
                                               features::GuildTransferAnswer answer) {
  auto attached = service->attachments();
  if (!attached.context || !attached.gates) co_return;
  co_await features::deliver_guild_transfer_answer(*attached.context, *attached.gates, std::move(answer));
}

features::GuildTransferAnswer transfer_answer(GuildService& service, const PeerContext& peer,
                                               std::string_view remote_nick, std::string downloader,
                                               std::string file_name, features::GuildAnswerKind kind) {
  features::GuildTransferAnswer answer;
  answer.downloader = std::move(downloader);
  answer.uploader = display_name(service, peer, remote_nick);
  auto found = service.presence().find_peer_user(peer.peer_key, peer.token, remote_nick);
  answer.uploader_for_links =
      found && *found && (*found)->label ? *(*found)->label : std::string(remote_nick);
  answer.file_name = std::move(file_name);
  answer.kind = kind;
  return answer;
}

// --- relayed user messages

constexpr std::uint8_t kRelayNoTarget = 1;
constexpr std::uint8_t kRelayIgnored = 2;
constexpr std::uint8_t kRelayUnavailable = 3;
constexpr std::uint8_t kRelayNotEncodable = 7;
constexpr std::uint8_t kRelayUnsupported = 8;
constexpr std::uint8_t kRelayNoVisibleName = 11;
constexpr std::uint8_t kRelayChannelWithheld = 12;

// The channel an invitation names as this server shows it: its stored name
// and topic when it exists here, else the name as received and no topic.
struct InvitedChannel {
  std::string name;
  std::string topic;
};

// The failure code when the channel may not be named to anyone.
std::expected<InvitedChannel, std::uint8_t> invited_channel(GuildService& service, const std::string& received) {
  auto channels = service.attachments().channels;
  if (!channels) return InvitedChannel{received, {}};
  auto found = channels::find_channel_snapshot(*channels, received);
  if (!found) return std::unexpected(kRelayUnavailable);
  if (!*found) return InvitedChannel{received, {}};
  // Anonymous and private channels are not shown to others.
  auto visible = channels::visible_channel_name(*channels, received);
  if (!visible) return std::unexpected(kRelayUnavailable);
  if (!*visible) return std::unexpected(kRelayChannelWithheld);
  return InvitedChannel{(*found)->name, (*found)->topic};
}

// The frame one terminal of the target gets; none when a text cannot be
// written in its encoding.
std::optional<std::vector<protocol::Message>> relay_frames(const features::BrokeringContext& context,
                                                           const wire::UserRelay& relay, const features::RelayBody& body,
                                                           std::string_view sender, std::string_view topic, protocol::Encoding encoding) {
  auto name = protocol::encode_text(sender, encoding);
  if (!name) return std::nullopt;
  std::vector<protocol::Message> frames;
  if (const auto* with_rest = std::get_if<features::RelayTargetText>(&body)) {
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
  } else if (const auto* invite = std::get_if<features::RelayTargetChannel>(&body)) {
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
protocol::QueueLimitRequest queue_limit_request(const features::RelayTargetFile& file) {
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

// A 619 for a local downloader: a 620 on each terminal that asked the
// sender for the file (all of them when none is recorded); 0 when one got it.
std::uint8_t relay_queue_limit_to_local_user(const features::BrokeringContext& context, const RemoteUser& sender,
                                             const features::RelayTargetFile& file,
                                             const std::vector<registry::SessionSnapshot>& terminals) {
  if (!sender.visible_name) return kRelayNoVisibleName;
  features::QueueLimitActor actor;
  actor.name = *sender.visible_name;
  actor.encoding = protocol::Encoding::Utf8;
  const auto request = queue_limit_request(file);
  // The uploader's files are on its own server: the size reads 0.
  for (const auto& terminal : terminals) {
    features::relay_queue_limit_locally(context, terminal, actor, request, file.filename, 0);
  }
  return 0;
}

// 0 delivered, else the failure code for the 9081.
std::uint8_t relay_to_local_user(GuildService& service, const RemoteUser& sender, const wire::UserRelay& relay,
                                 const features::RelayBody& body, std::string_view topic) {
  auto context = service.attachments().context;
  if (!context || !context->egress) return kRelayUnavailable;
  const std::string target = std::visit([](const auto& b) { return b.nick; }, body);
  if (const auto* file = std::get_if<features::RelayTargetFile>(&body)) {
    auto terminals = registry::select_return_terminals(*context->egress, registry::name_key(target),
                                                       sender.visible_name.value_or(std::string()), file->filename,
                                                       false);
    if (!terminals || terminals->empty()) return kRelayNoTarget;
    return relay_queue_limit_to_local_user(*context, sender, *file, *terminals);
  }
  auto route = context->egress->resolve_user_route(target);
  if (!route) return kRelayNoTarget;
  const auto* local = std::get_if<registry::LocalUserRoute>(&*route);
  if (!local) return kRelayNoTarget;
  if (!sender.visible_name) return kRelayNoVisibleName;
  if (relay.relayed_type == 751) {
    auto ignored = registry::user_ignores_name(*context->registry, local->target.name_key,
                                               registry::name_key(*sender.visible_name));
    if (!ignored) return kRelayNoTarget;
    if (*ignored) return kRelayIgnored;
  }
  std::optional<std::uint8_t> first_failure;
  bool served = false;
  for (const auto& terminal : context->egress->expand_user_terminals(local->target)) {
    const protocol::Encoding encoding = terminal.snapshot ? terminal.snapshot->identity().encoding : protocol::Encoding::Cp932;
    auto frames = relay_frames(*context, relay, body, *sender.visible_name, topic, encoding);
    if (!frames || frames->empty()) {
      if (!first_failure) first_failure = frames ? kRelayUnsupported : kRelayNotEncodable;
      continue;
    }
    const auto outcome = context->egress->deliver_frames_to_terminal(terminal, *frames);
    if (outcome == registry::DeliveryOutcome::NoLiveTerminal) {
      if (!first_failure) first_failure = kRelayNoTarget;
      continue;
    }
    if (outcome != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=relay-delivery outcome={}",
                                      features::delivery_outcome_name(outcome));
    }
    served = true;
  }
  if (served) return 0;
  return first_failure.value_or(kRelayNoTarget);
}

// The route of the target when it is a user of a linked server.
std::optional<registry::RemoteUserRoute> linked_relay_target(GuildService& service, const features::RelayBody& body) {
  auto context = service.attachments().context;
  if (!context || !context->egress) return std::nullopt;
  const std::string target = std::visit([](const auto& b) { return b.nick; }, body);
  auto route = context->egress->resolve_user_route(target);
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
runtime::Awaitable<std::uint8_t> relay_to_linked_user(std::shared_ptr<GuildService> service, RemoteUser sender,
                                                      wire::UserRelay relay, features::RelayBody body,
                                                      registry::RemoteUserRoute route) {
  auto context = service->attachments().context;
  auto links = context ? features::current_links(*context) : nullptr;
  if (!sender.label || !links) co_return kRelayNoTarget;
  const auto& owner = route.owner;
  if (const auto* file = std::get_if<features::RelayTargetFile>(&body)) {
    features::QueueLimitActor actor;
    actor.kind = features::QueueLimitActor::Kind::Linked;
    actor.name = *sender.label;
    actor.encoding = protocol::Encoding::Utf8;
    auto forwarding = features::forward_queue_limit_over_link(*context, std::move(actor), queue_limit_request(*file),
                                                               owner.route_id, owner.link_generation);
    co_await std::move(forwarding);
    co_return 0;
  }
  if (const auto* alone = std::get_if<features::RelayTargetAlone>(&body)) {
    features::DirectBrowseActor actor;
    actor.kind = features::DirectBrowseActor::Kind::Linked;
    actor.name = *sender.label;
    actor.address = relay.address;
    actor.data_port = relay.port;
    actor.encoding = protocol::Encoding::Utf8;
    protocol::DirectBrowseRequest request;
    request.user = protocol::SharedBytes::copy_of(alone->nick);
    request.payload = request.user;
    request.kind = relay.relayed_type == 641 ? protocol::DirectBrowseKind::Accept : protocol::DirectBrowseKind::Request;
    auto forwarding = features::forward_direct_browse_over_link(*context, std::move(actor), std::move(request),
                                                                 owner.route_id, owner.link_generation);
    co_await std::move(forwarding);
    co_return 0;
  }
  std::optional<protocol::Message> message;
  if (const auto* invite = std::get_if<features::RelayTargetChannel>(&body)) {
    // The invitee goes with the channel, as a linked server reads a user's
    // 430: "<inviter> <invitee> <channel>".
    auto payload = features::encode_for_route_link(*links, owner.route_id, owner.link_generation,
                                                    *sender.label + " " + route.nick + " " + invite->channel);
    if (!payload) co_return kRelayNotEncodable;
    message = protocol::Message{430, std::move(*payload)};
  } else {
    const protocol::Encoding encoding = protocol::text_encoding(links->query_route_link_flag(owner.route_id, owner.link_generation) == 1);
    auto frames = relay_frames(*context, relay, body, *sender.label, {}, encoding);
    if (!frames) co_return kRelayNotEncodable;
    if (frames->empty()) co_return kRelayUnsupported;
    message = std::move(frames->front());
  }
  auto delivering = links->deliver_to_remote_user(route.nick, owner.route_id, owner.link_generation, std::move(*message));
  co_return co_await std::move(delivering) ? 0 : kRelayNoTarget;
}

constexpr std::uint8_t kRelayBothFirewalled = 16;

// A direct browse request (640) or answer (641) from a peer's user. The
// target's terminals here get it; with none, a user of a linked server gets
// it along its link. 0 when some terminal was served, else the code.
runtime::Awaitable<std::uint8_t> relay_direct_browse_from_peer(std::shared_ptr<GuildService> service,
                                                               RemoteUser sender, wire::UserRelay relay,
                                                               features::RelayTargetAlone body) {
  const bool accept = relay.relayed_type == 641;
  if (!accept && relay.relayed_type != 640) co_return kRelayUnsupported;
  auto context = service->attachments().context;
  if (!context || !context->egress) co_return kRelayUnavailable;
  const std::string target_key = registry::name_key(body.nick);
  // An answer goes to the terminal that asked this sender, when one did
  // within the window (every terminal otherwise); a request to them all.
  auto terminals = accept && sender.visible_name
                       ? registry::select_return_terminals(*context->egress, target_key, *sender.visible_name,
                                                           std::nullopt, false)
                       : context->registry->snapshot_user_terminals(target_key);
  if (!terminals) co_return kRelayNoTarget;
  if (terminals->empty()) {
    auto remote = context->egress->remote_users().lookup_remote_user(body.nick);
    if (!remote || !*remote) co_return kRelayNoTarget;
    // The linked server answers with the address it holds for the sender:
    // the sender is presented again with the endpoint of this 9080 first.
    auto presentation = link_presentation_record(sender);
    auto hub = service->link_hub();
    if (!presentation || !hub) co_return kRelayNoTarget;
    presentation->address = relay.address;
    presentation->port = relay.port;
    auto presenting = hub->present_user(std::move(*presentation));
    if (!co_await std::move(presenting)) co_return kRelayNoTarget;
    registry::RemoteUserRoute route;
    route.nick = (*remote)->nick;
    route.owner = registry::OwningLink{(*remote)->link_generation, (*remote)->route_id};
    auto forwarding = relay_to_linked_user(service, std::move(sender), std::move(relay), std::move(body),
                                           std::move(route));
    co_return co_await std::move(forwarding);
  }
  if (!sender.visible_name) co_return kRelayNoVisibleName;
  auto ignored =
      registry::user_ignores_name(*context->registry, target_key, registry::name_key(*sender.visible_name));
  if (!ignored) co_return kRelayNoTarget;
  if (*ignored) co_return kRelayIgnored;
  std::optional<std::uint8_t> first_failure;
  bool served = false;
  for (const auto& terminal : *terminals) {
    const auto& identity = terminal.identity();
    const bool terminal_addressed = features::wire_ipv4(terminal.peer_address).value_or(0) != 0;
    // Neither side could accept the other's connection.
    if (relay.address != 0 && relay.port == 0 && identity.data_port == 0 && terminal_addressed) {
      if (!first_failure) first_failure = kRelayBothFirewalled;
      continue;
    }
    auto name = protocol::encode_text(*sender.visible_name, identity.encoding);
    if (!name) {
      if (!first_failure) first_failure = kRelayNotEncodable;
      continue;
    }
    // A request to a terminal that takes connections itself needs no
    // endpoint of the sender.
    std::optional<protocol::DirectBrowseAddress> endpoint;
    if (accept || identity.data_port == 0) endpoint = protocol::DirectBrowseAddress{relay.address, relay.port};
    registry::TerminalTarget to{terminal, registry::name_key(identity.nick), terminal.key_copy, false, {}};
    const auto outcome = context->egress->deliver_frames_to_terminal(
        to, {protocol::encode_direct_browse_message(accept, name->view(), endpoint)});
    if (outcome == registry::DeliveryOutcome::NoLiveTerminal) {
      if (!first_failure) first_failure = kRelayNoTarget;
      continue;
    }
    if (outcome != registry::DeliveryOutcome::Delivered) {
      observability::write_event_line("BRELLIX_DIRECT_BROWSE_DEGRADED error_id=guild-delivery outcome={}",
                                      features::delivery_outcome_name(outcome));
    }
    served = true;
  }
  co_return served ? 0 : first_failure.value_or(kRelayNoTarget);
}

runtime::Awaitable<void> handle_user_relay(std::shared_ptr<GuildService> service, PeerContext* peer,
                                           wire::UserRelay relay) {
  const std::string server = service->read_local_guild_identity().server_name;
  // The body's first token is the sender's nick on the peer.
  const std::string_view body_text = relay.body;
  const std::string from(body_text.substr(0, body_text.find(' ')));
  auto answer = [&](std::uint8_t code) {
    (void)service->try_send_to_peer(peer->sender,
                                    wire::UserRelayFailure{server, relay.relayed_type, from, relay.to, code});
  };
  auto sender = find_session_user(*service, *peer, from);
  if (!sender) {
    (void)service->try_send_to_peer(peer->sender, wire::PeerError{9080, kPeerErrorUnknownUser, {}});
    co_return;
  }
  auto kind = wire::relay_kind_of_type(relay.relayed_type);
  if (!kind) {
    answer(kRelayUnsupported);
    co_return;
  }
  const auto capability = static_cast<std::uint8_t>(features::relay_kind_capability(static_cast<features::RelayKind>(*kind)));
  if (std::find(peer->capabilities.begin(), peer->capabilities.end(), capability) == peer->capabilities.end()) {
    (void)service->try_send_to_peer(peer->sender, wire::PeerError{9080, kPeerErrorUnsupported, {}});
    co_return;
  }
  // The target is the `to` field; the body after the sender is the rest.
  std::string target_body = relay.to;
  if (from.size() < body_text.size()) target_body += body_text.substr(from.size());
  auto body = wire::parse_relay_body(*kind, target_body);
  if (!body) {
    (void)service->try_send_to_peer(peer->sender, wire::PeerError{9080, kPeerErrorMalformed, {}});
    co_return;
  }
  std::string topic;
  if (auto* invite = std::get_if<features::RelayTargetChannel>(&*body)) {
    auto channel = invited_channel(*service, invite->channel);
    if (!channel) {
      answer(channel.error());
      co_return;
    }
    invite->channel = std::move(channel->name);
    topic = std::move(channel->topic);
  }
  std::uint8_t code = 0;
  if (auto* alone = std::get_if<features::RelayTargetAlone>(&*body)) {
    auto relaying = relay_direct_browse_from_peer(service, *sender, relay, std::move(*alone));
    code = co_await std::move(relaying);
  } else if (auto linked = linked_relay_target(*service, *body)) {
    auto relaying = relay_to_linked_user(service, *sender, relay, *body, std::move(*linked));
    code = co_await std::move(relaying);
  } else {
    code = relay_to_local_user(*service, *sender, relay, *body, topic);
  }
  if (code != 0) answer(code);
}

void unknown_sender(GuildService& service, const PeerContext& peer, std::uint16_t type) {
  (void)service.try_send_to_peer(peer.sender, wire::PeerError{type, kPeerErrorUnknownUser, {}});
}

}  // namespace

runtime::Awaitable<void> relay_offline_message(std::shared_ptr<GuildService> service, std::string sender,
                                               std::string recipient, std::string body) {
  auto store = service->offline_store();
  if (!store || !store->enabled()) co_return;
  if (!store->has_store()) {
    observability::write_event_line("BRELLIX_MSGSERV_DEGRADED no-database");
    co_return;
  }
  auto storing = store->store(sender, recipient, body);
  if (!co_await std::move(storing)) co_return;
  std::string text = recipient + " " + body;
  if (!support::is_valid_utf8(text)) {
    observability::write_event_line("BRELLIX_MSGSERV_DEGRADED relay-decode");
    co_return;
  }
  auto hub = service->link_hub();
  if (!hub) co_return;
  auto sending = hub->send_to_linked_servers(10502, std::move(sender), std::move(text));
  if (!co_await std::move(sending)) observability::write_event_line("BRELLIX_MSGSERV_DEGRADED relay");
}

runtime::Awaitable<void> dispatch_user_traffic(std::shared_ptr<GuildService> service, PeerContext* peer,
                                               wire::GuildMessage message) {
  if (auto* im = std::get_if<wire::PrivateMessage>(&message)) {
    co_await handle_private_message(service, peer, std::move(*im));
  } else if (auto* failure = std::get_if<wire::PrivateMessageFailure>(&message)) {
    if (!consume_suppressed_failure(*service, *peer, failure->to, failure->from)) {
      deliver_failure_notice(*service, failure->to, display_name(*service, *peer, failure->from),
                             "im-failure-notice");
    }
  } else if (auto* join = std::get_if<wire::ChannelJoin>(&message)) {
    handle_channel_membership(*service, *peer, *join, true);
  } else if (auto* part = std::get_if<wire::ChannelPart>(&message)) {
    handle_channel_membership(*service, *peer, *part, false);
  } else if (auto* text = std::get_if<wire::ChannelText>(&message)) {
    handle_channel_text(*service, *peer, *text, false);
  } else if (auto* emote = std::get_if<wire::ChannelEmote>(&message)) {
    handle_channel_text(*service, *peer, *emote, true);
  } else if (auto* request = std::get_if<wire::TransferRequest>(&message)) {
    auto sender = find_session_user(*service, *peer, request->from);
    if (!sender) {
      unknown_sender(*service, *peer, 9060);
    } else {
      auto built = transfer_request(*peer, *sender, request->to, request->filename);
      co_await relay_transfer_request(service, peer, request->from, request->to, request->filename, std::move(built));
    }
  } else if (auto* push = std::get_if<wire::PushAnswer>(&message)) {
    auto sender = find_session_user(*service, *peer, push->nick);
    if (!sender) {
      unknown_sender(*service, *peer, 9064);
    } else {
      const auto& record = push->answer;
      auto built = transfer_request(*peer, *sender, record.nick, record.filename);
      built.firewall = features::GuildTransferRequest::Firewall{record.address, record.port, record.speed,
                                                                 record.checksum};
      built.link_speed = record.speed;
      co_await relay_transfer_request(service, peer, push->nick, record.nick, record.filename, std::move(built));
    }
  } else if (auto* answer = std::get_if<wire::TransferAnswer>(&message)) {
    if (!find_session_user(*service, *peer, answer->nick)) {
      unknown_sender(*service, *peer, 9061);
    } else {
      const auto& record = answer->answer;
      auto built = transfer_answer(*service, *peer, answer->nick, record.nick, record.filename,
                                   features::GuildAnswerKind::AnswerAccepted);
      built.hash = record.checksum;
      built.address = record.address;
      built.data_port = record.port;
      built.link_speed = record.speed;
      co_await relay_transfer_notice(service, std::move(built));
    }
  } else if (auto* upload_failed = std::get_if<wire::PushRequest>(&message)) {
    if (!find_session_user(*service, *peer, upload_failed->from)) {
      unknown_sender(*service, *peer, 9062);
    } else {
      co_await relay_transfer_notice(service, transfer_answer(*service, *peer, upload_failed->from, upload_failed->to,
                                                              upload_failed->filename,
                                                              features::GuildAnswerKind::AnswerFailed));
    }
  } else if (auto* refused = std::get_if<wire::TransferRefused>(&message)) {
    co_await relay_transfer_notice(service, transfer_answer(*service, *peer, refused->from, refused->to,
                                                            refused->filename,
                                                            features::GuildAnswerKind::AnswerUnreachable));
  } else if (auto* failed = std::get_if<wire::TransferFailure>(&message)) {
    auto built = transfer_answer(*service, *peer, failed->from, failed->to, failed->filename,
                                 features::GuildAnswerKind::AnswerRefused);
    built.reason = failed->code;
    co_await relay_transfer_notice(service, std::move(built));
  } else if (auto* relay = std::get_if<wire::UserRelay>(&message)) {
    co_await handle_user_relay(service, peer, std::move(*relay));
  } else if (auto* relay_failure = std::get_if<wire::UserRelayFailure>(&message)) {
    if (!wire::relay_kind_of_type(relay_failure->relayed_type)) {
      (void)service->try_send_to_peer(peer->sender, wire::PeerError{9081, kPeerErrorUnsupported, {}});
    } else if (relay_failure->relayed_type == 640 || relay_failure->relayed_type == 641) {
      deliver_direct_browse_failure(*service, relay_failure->to, display_name(*service, *peer, relay_failure->from),
                                    relay_failure->relayed_type, relay_failure->code);
    } else {
      deliver_failure_notice(*service, relay_failure->to, display_name(*service, *peer, relay_failure->from),
                             "relay-failure-notice");
    }
  }
  // 9024 topics are accepted and not used.
}

}  // namespace brellix::guild
