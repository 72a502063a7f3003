#include "guild/guild_traffic.h"

#include <algorithm>
#include <utility>

#include "features/messaging/guild_private_messages.h"
#include "features/search/guild_relay_delivery.h"
#include "features/transfer/guild_transfer.h"
#include "guild/guild_channels.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "support/unicode.h"

namespace brellix::guild {

namespace {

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
  auto delivering = features::deliver_guild_private_message(
      service->brokering_context(), features::GuildSenderNames{sender->visible_name, sender->label}, message.to,
      message.text);
  auto verdict = co_await std::move(delivering);
  if (verdict.keep_offline_from) {
    co_await relay_offline_message(service, std::move(*verdict.keep_offline_from), message.to, message.text);
  }
  if (verdict.failure) answer_im_failure(*service, *peer, message, *verdict.failure);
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

// A failure notice for a local sender; nothing once the service stopped.
void deliver_failure_notice(GuildService& service, std::string_view sender, const std::string& target_name,
                            std::string_view failure_line) {
  auto context = service.brokering_context();
  if (context) features::deliver_guild_failure_notice(*context, sender, target_name, failure_line);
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
  auto parts = service->command_parts();
  auto answering = features::answer_guild_transfer_request(parts ? parts->brokering.shared() : nullptr,
                                                           parts ? parts->gates.shared() : nullptr, std::move(request));
  const auto result = co_await std::move(answering);
  if (result.status == 1) {
    (void)service->try_send_to_peer(peer->sender, wire::TransferRefused{{server, from, to, file_name}});
  } else if (result.status == 2) {
    (void)service->try_send_to_peer(peer->sender, wire::TransferFailure{server, from, result.reason, to, file_name});
  }
}

runtime::Awaitable<void> relay_transfer_notice(std::shared_ptr<GuildService> service,
                                               features::GuildTransferAnswer answer) {
  auto parts = service->command_parts();
  if (!parts) co_return;
  co_await features::deliver_guild_transfer_answer(*parts->brokering, *parts->gates, std::move(answer));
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
    answer(features::kGuildRelayUnsupported);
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
  features::GuildRelaySender relay_sender{features::GuildPeerUserRef{peer->peer_key, peer->token, sender->nick},
                                          sender->visible_name, sender->label};
  auto delivering = features::deliver_guild_peer_relay(
      service, service->brokering_context(), std::move(relay_sender),
      features::GuildPeerRelay{relay.relayed_type, relay.address, relay.port, std::move(*body)});
  const std::uint8_t code = co_await std::move(delivering);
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

runtime::Awaitable<bool> GuildService::present_peer_user_to_links(features::GuildPeerUserRef user,
                                                                  std::uint32_t address, std::uint16_t port) {
  std::optional<LinkUserOnline> record;
  auto found = presence().find_peer_user(user.peer, user.session_token, user.nick);
  if (found && *found) record = link_presentation_record(**found);
  auto hub = link_hub();
  if (!record || !hub) co_return false;
  record->address = address;
  record->port = port;
  auto presenting = hub->present_user(std::move(*record));
  co_return co_await std::move(presenting);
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
      if (auto context = service->brokering_context()) {
        features::deliver_guild_direct_browse_failure(*context, relay_failure->to,
                                                      display_name(*service, *peer, relay_failure->from),
                                                      relay_failure->relayed_type, relay_failure->code);
      }
    } else {
      deliver_failure_notice(*service, relay_failure->to, display_name(*service, *peer, relay_failure->from),
                             "relay-failure-notice");
    }
  }
  // 9024 topics are accepted and not used.
}

}  // namespace brellix::guild
