// The sending side of user-to-user messages for users of guild peers:
// OpenNap messages wrapped in a guild relay (9080), transfer-failure
// notices (9063, 9065) and private messages (9030), each queued to the
// outbound queue of the peer session that carries the target, under that
// peer's byte budget. A full budget or a closed queue closes the peer with
// "send-queue-overflow" and the message is lost.
// Called from command tasks on any thread; the peer table's mutex is held
// only while a peer's sender is looked up or its pair table changed, never
// while a frame is encoded or queued.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/command/command_runtime.h"
#include "features/peering/guild_service.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The OpenNap message a relay carries and the capability its target's peer
// must offer.
enum class RelayKind : std::uint8_t {
  ChannelInvite = 0,  // 430, chat
  QueueLimit = 1,     // 619, xfer
  DataPortError = 2,  // 626, xfer
  BrowseRequest = 3,  // 640, browse
  BrowseAccept = 4,   // 641, browse
  Ping = 5,           // 751, im
  Pong = 6,           // 752, im
};
std::uint16_t relay_kind_type(RelayKind kind);
GuildCapability relay_kind_capability(RelayKind kind);

// The body forms of a relay.
struct RelayTargetText {
  std::string nick;
  std::optional<std::string> text;  // absent when missing or empty
};
struct RelayTargetChannel {
  std::string nick;
  std::string channel;
};
struct RelayTargetFile {
  std::string nick;
  std::string filename;
  std::optional<std::uint64_t> number;
};
struct RelayTargetAlone {
  std::string nick;
};
using RelayBody = std::variant<RelayTargetText, RelayTargetChannel, RelayTargetFile, RelayTargetAlone>;
std::string render_relay_body(const RelayBody& body);

// A live peer session's outbound side, copied out of the peer table.
struct PeerSender {
  runtime::UnboundedSender<protocol::SharedBytes> outbound;
  std::shared_ptr<std::atomic<std::uint64_t>> queued_bytes;
  std::uint64_t byte_limit = 0;
};
std::optional<PeerSender> find_peer_sender(GuildService& guild, std::string_view server_name,
                                           GuildCapability capability);

// Encodes, charges the frame against the budget and queues it; false on an
// encoding failure, a full budget (charge undone) or a closed queue.
bool try_send_to_peer(GuildService& guild, const PeerSender& sender, const GuildOutbound& message);

// The remote user whose peer's live session offers the kind's capability.
std::optional<RemoteGuildUser> resolve_relay_target(GuildService& guild, std::string_view nick, RelayKind kind);
// The remote user only when its peer's live session offers xfer.
std::optional<RemoteGuildUser> resolve_transfer_peer_user(GuildService& guild, std::string_view nick);

// True when the guild user relay (9080) was queued to the target's peer. A sender nick that
// the guild reports as one of its own users is never relayed.
bool send_guild_relay(GuildService& guild, std::string_view sender, const RemoteGuildUser& target, RelayKind kind,
                      const RelayBody& body, std::uint32_t address, std::uint16_t port);

// Ping (751), pong (752) or data-port error (626); true when relayed.
bool relay_ping_to_guild(GuildService& guild, std::string_view sender, std::string_view target, std::uint16_t type,
                         const std::optional<std::string>& text);

// Transfer failure notices (206 peer unreachable, 609 accept failed) for a
// guild user; false when the target is not one, so the caller delivers the
// notice another way.
bool relay_transfer_failure(GuildService& guild, std::string_view target, std::uint16_t type,
                            std::string_view payload);

// A channel invitation (430): 0 relayed, 1 already a member, 2 not deliverable, 255 not a guild user
// reachable for chat.
std::uint8_t relay_channel_invite(GuildService& guild, std::string_view sender, std::string_view target,
                                  std::string_view channel);

// A guild private message (9030) to the target's peer; `offline` counts the pair for an offline
// relay, clear removes it. True when queued.
bool send_guild_private_message(GuildService& guild, std::string_view sender, std::string_view target,
                                std::string_view text, bool offline);

// The ping handlers' entry: the text (bytes as received) decoded with the
// sender's raw-text flag; false without a guild service.
bool relay_ping_from_session(const CommandRuntime& runtime, std::string_view sender, std::string_view target,
                             std::uint16_t type, std::optional<std::string_view> text, protocol::Encoding encoding);

// (nick, filename) from `nick "filename"`; the filename without quotes or
// control characters.
struct TransferFailurePayload {
  std::string nick;
  std::string filename;
  friend bool operator==(const TransferFailurePayload&, const TransferFailurePayload&) = default;
};
std::optional<TransferFailurePayload> parse_transfer_failure_payload(std::string_view payload);

}  // namespace brellix::features
