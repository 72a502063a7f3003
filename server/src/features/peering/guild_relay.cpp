#include "features/peering/guild_relay.h"

#include <algorithm>
#include <utility>

#include "features/command/notice_frames.h"
#include "observability/event_line.h"
#include "protocol/text_payload.h"
#include "registry/session_key.h"
#include "support/unicode.h"

namespace brellix::features {
namespace {

// Frees the charge of a frame that was not queued.
void uncharge(const PeerSender& sender, std::uint64_t length) {
  sender.queued_bytes->fetch_sub(length, std::memory_order_acq_rel);
}

// Charges the frame and queues it; false (charge undone) over the budget or
// on a closed queue.
bool charge_and_queue(const PeerSender& sender, protocol::SharedBytes frame) {
  const std::uint64_t length = frame.size();
  const std::uint64_t after = sender.queued_bytes->fetch_add(length, std::memory_order_acq_rel) + length;
  if (after > sender.byte_limit) {
    uncharge(sender, length);
    return false;
  }
  auto outbound = sender.outbound;
  if (!outbound.send(std::move(frame))) {
    uncharge(sender, length);
    return false;
  }
  return true;
}

bool sender_is_local(GuildService& guild, std::string_view sender) {
  if (!is_valid_guild_token(sender)) return false;
  return guild.presence_contains(registry::name_key(sender)) == PresenceAnswer::Absent;
}

}  // namespace

bool is_valid_guild_token(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 255 || !support::is_valid_utf8(bytes)) return false;
  return std::none_of(bytes.begin(), bytes.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || byte == ' ' || byte == '"';
  });
}

std::uint16_t relay_kind_type(RelayKind kind) {
  static constexpr std::uint16_t types[] = {430, 619, 626, 640, 641, 751, 752};
  return types[static_cast<std::uint8_t>(kind)];
}

GuildCapability relay_kind_capability(RelayKind kind) {
  constexpr std::uint64_t table = 0x0001010202040400;
  return static_cast<GuildCapability>((table >> (8 * static_cast<std::uint8_t>(kind))) & 0xff);
}

std::string render_relay_body(const RelayBody& body) {
  struct Render {
    std::string operator()(const RelayTargetText& form) const {
      return form.text ? form.nick + " " + *form.text : form.nick;
    }
    std::string operator()(const RelayTargetChannel& form) const { return form.nick + " " + form.channel; }
    std::string operator()(const RelayTargetFile& form) const {
      std::string text = form.nick + " \"" + form.filename + "\"";
      if (form.number) text += " " + std::to_string(*form.number);
      return text;
    }
    std::string operator()(const RelayTargetAlone& form) const { return form.nick; }
  };
  return std::visit(Render{}, body);
}

std::optional<PeerSender> find_peer_sender(GuildService& guild, std::string_view server_name,
                                           GuildCapability capability) {
  auto table = guild.peer_table().lock();
  if (!table) return std::nullopt;
  auto entry = (*table)->find(server_name);
  if (entry == (*table)->end() || !entry->second.session) return std::nullopt;
  const GuildPeerSession& session = *entry->second.session;
  const auto wanted = static_cast<std::uint8_t>(capability);
  if (std::find(session.capabilities.begin(), session.capabilities.end(), wanted) == session.capabilities.end()) {
    return std::nullopt;
  }
  return PeerSender{session.outbound, session.queued_bytes, session.byte_limit};
}

bool try_send_to_peer(GuildService& guild, const PeerSender& sender, const GuildOutbound& message) {
  auto frame = guild.encode_guild_message(message);
  if (!frame) return false;
  return charge_and_queue(sender, std::move(*frame));
}

std::optional<RemoteGuildUser> resolve_relay_target(GuildService& guild, std::string_view nick, RelayKind kind) {
  auto user = guild.resolve_remote_user(nick);
  if (!user || !find_peer_sender(guild, user->peer, relay_kind_capability(kind))) return std::nullopt;
  return user;
}

std::optional<RemoteGuildUser> resolve_transfer_peer_user(GuildService& guild, std::string_view nick) {
  auto user = guild.resolve_remote_user(nick);
  if (!user || !find_peer_sender(guild, user->peer, GuildCapability::Xfer)) return std::nullopt;
  return user;
}

bool send_guild_relay(GuildService& guild, std::string_view sender, const RemoteGuildUser& target, RelayKind kind,
                      const RelayBody& body, std::uint32_t address, std::uint16_t port) {
  if (!sender_is_local(guild, sender)) return false;
  auto peer = find_peer_sender(guild, target.peer, relay_kind_capability(kind));
  if (!peer) return false;
  const bool endpoint = kind == RelayKind::BrowseRequest || kind == RelayKind::BrowseAccept;
  GuildUserRelay relay{guild.read_local_guild_identity().server_name,
                       std::string(sender),
                       relay_kind_type(kind),
                       render_relay_body(body),
                       endpoint ? address : 0,
                       endpoint ? port : std::uint16_t{0}};
  auto frame = guild.encode_guild_message(relay);
  if (!frame) return false;
  if (!charge_and_queue(*peer, std::move(*frame))) {
    guild.drop_peer_on_queue_overflow(target.peer);
    return false;
  }
  return true;
}

bool relay_ping_to_guild(GuildService& guild, std::string_view sender, std::string_view target, std::uint16_t type,
                         const std::optional<std::string>& text) {
  RelayKind kind;
  switch (type) {
    case 626: kind = RelayKind::DataPortError; break;
    case 751: kind = RelayKind::Ping; break;
    case 752: kind = RelayKind::Pong; break;
    default: return false;
  }
  auto user = resolve_relay_target(guild, target, kind);
  if (!user) return false;
  RelayTargetText body{user->nick, std::nullopt};
  if (text && !text->empty()) body.text = *text;
  return send_guild_relay(guild, sender, *user, kind, body, 0, 0);
}

std::optional<TransferFailurePayload> parse_transfer_failure_payload(std::string_view payload) {
  const auto space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const std::string_view quoted = payload.substr(space + 1);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view filename = quoted.substr(1, quoted.size() - 2);
  const bool clean = std::none_of(filename.begin(), filename.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '"' || byte < 0x20 || byte == 0x7f;
  });
  if (!clean) return std::nullopt;
  return TransferFailurePayload{std::string(payload.substr(0, space)), std::string(filename)};
}

bool relay_transfer_failure(GuildService& guild, std::string_view target, std::uint16_t type,
                            std::string_view payload) {
  auto found = guild.find_remote_user(target);
  if (!found || !*found) return false;
  const RemoteGuildUser& user = **found;
  auto parsed = parse_transfer_failure_payload(payload);
  if (!parsed) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=link-transfer-failure-unreadable type={}", type);
    return true;
  }
  if (type != 206 && type != 609) return true;
  GuildTransferFailure notice{guild.read_local_guild_identity().server_name, user.nick, std::move(parsed->nick),
                              std::move(parsed->filename), std::nullopt};
  if (type == 609) notice.code = 3;
  auto peer = find_peer_sender(guild, user.peer, GuildCapability::Xfer);
  if (!peer) return true;
  if (!try_send_to_peer(guild, *peer, notice)) guild.drop_peer_on_queue_overflow(user.peer);
  return true;
}

std::uint8_t relay_channel_invite(GuildService& guild, std::string_view sender, std::string_view target,
                                  std::string_view channel) {
  auto user = resolve_relay_target(guild, target, RelayKind::ChannelInvite);
  if (!user) return 255;
  if (!guild.channel_relay_available()) return 2;
  auto shared = guild.find_shared_channel(channel);
  if (!shared) return 2;
  const auto& keys = user->channel_keys;
  if (std::find(keys.begin(), keys.end(), shared->first) != keys.end()) return 1;
  const bool sent = send_guild_relay(guild, sender, *user, RelayKind::ChannelInvite,
                                     RelayTargetChannel{user->nick, shared->second}, 0, 0);
  return sent ? 0 : 2;
}

bool send_guild_private_message(GuildService& guild, std::string_view sender, std::string_view target,
                                std::string_view text, bool offline) {
  if (!sender_is_local(guild, sender)) return false;
  auto found = guild.find_remote_user(target);
  if (!found || !*found) return false;
  const RemoteGuildUser& user = **found;
  std::optional<PeerSender> peer;
  {
    auto table = guild.peer_table().lock();
    if (!table) return false;
    auto entry = (*table)->find(user.peer);
    if (entry == (*table)->end() || !entry->second.session) return false;
    const auto& capabilities = entry->second.session->capabilities;
    if (std::find(capabilities.begin(), capabilities.end(), static_cast<std::uint8_t>(GuildCapability::Im)) ==
        capabilities.end()) {
      return false;
    }
    auto pair = std::make_pair(std::string(sender), user.nick);
    if (offline) {
      entry->second.private_message_pairs[pair] += 1;
    } else {
      entry->second.private_message_pairs.erase(pair);
    }
    const GuildPeerSession& session = *entry->second.session;
    peer = PeerSender{session.outbound, session.queued_bytes, session.byte_limit};
  }
  GuildPrivateMessage message{guild.read_local_guild_identity().server_name, user.nick, std::string(sender),
                              std::string(text)};
  const bool sent = try_send_to_peer(guild, *peer, message);
  if (!sent) guild.drop_peer_on_queue_overflow(user.peer);
  return sent;
}

bool relay_ping_from_session(const CommandRuntime& runtime, std::string_view sender, std::string_view target,
                             std::uint16_t type, std::optional<std::string_view> text, protocol::Encoding encoding) {
  if (!runtime.guild_service) return false;
  std::optional<std::string> decoded;
  if (text) {
    decoded = protocol::decode_text(*text, encoding);
    if (!decoded) return false;
  }
  return relay_ping_to_guild(*runtime.guild_service, sender, target, type, decoded);
}

}  // namespace brellix::features
