// The receiving side of a guild relay (9080): the OpenNap message a guild
// peer's user sends to a user of this server or of a linked server. A ping,
// a pong or a data-port error reaches the target's terminals as the local
// frame; an invitation names the channel as this server shows it; a queue
// limit goes to the terminals that asked the sender for the file; a direct
// browse request or answer to the target's terminals, else along its link.
// Each refusal is the code of the 9081 the peer is answered with.
// The guild decodes the relay, checks the sender and the capability and
// sends the answer. Run on the peer session's task; no lock is held across
// a suspension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "features/peering/peering.h"
#include "features/command/brokering_context.h"

namespace brellix::features {

// Codes of the 9081 this server answers with.
inline constexpr std::uint8_t kGuildRelayNoTarget = 1;
inline constexpr std::uint8_t kGuildRelayIgnored = 2;
inline constexpr std::uint8_t kGuildRelayUnavailable = 3;
inline constexpr std::uint8_t kGuildRelayNotEncodable = 7;
inline constexpr std::uint8_t kGuildRelayUnsupported = 8;
inline constexpr std::uint8_t kGuildRelayNoVisibleName = 11;
inline constexpr std::uint8_t kGuildRelayChannelWithheld = 12;
inline constexpr std::uint8_t kGuildRelayBothFirewalled = 16;

// The relayed message as decoded: its OpenNap type, the sender's endpoint
// and the body with the target.
struct GuildPeerRelay {
  std::uint16_t relayed_type = 0;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  RelayBody body;
};

// The peer's user that sent it: the user itself (to present it to the
// linked servers) and the names it goes by here.
struct GuildRelaySender {
  GuildPeerUserRef user;
  std::optional<std::string> visible_name;  // to local users
  std::optional<std::string> label;         // to linked servers
};

// 0 when the target (some terminal of it, or its link) took the message,
// else the 9081 code. Without a context (or its user egress) the target is
// unavailable.
runtime::Awaitable<std::uint8_t> deliver_guild_peer_relay(std::shared_ptr<GuildService> guild,
                                                          std::shared_ptr<const BrokeringContext> context,
                                                          GuildRelaySender sender, GuildPeerRelay relay);

}  // namespace brellix::features
