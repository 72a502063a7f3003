// Privileged link relay and the chat-flood muzzle. The relay carries one
// command the server or a privileged user made (bans, ban changes,
// server-made bans, flooder notices) to the linked servers and logs a
// failure; the caller is never told. The flood step decides, before a
// channel message is delivered, whether its sender is muted or has just
// flooded, and muzzles a flooder: the channel, the FLOOD operators and the
// linked servers are told.
// Single-use operations of one command task; the relay handle is held only
// while its send is in flight, the flood counters live in the registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The relay flag: 0 a local session's command, 1 one that came from a link
// (not sent again), 2 a message the server makes itself.
inline constexpr std::uint8_t kRelayLocal = 0;
inline constexpr std::uint8_t kRelayFromLink = 1;
inline constexpr std::uint8_t kRelayServerMade = 2;

runtime::Awaitable<void> relay_privileged_command(features::CommandRuntime runtime, std::uint16_t message_type,
                                                  std::string actor, std::string payload, std::uint8_t relay_flag);

struct ChatFloodRequest {
  std::string text;
  std::string username;
  std::string channel;
  registry::SessionKey session;
  bool error_excluded = false;  // the sender switched ERROR off
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

struct ChatFloodVerdict {
  enum class Kind : std::uint8_t { Pass, Drop, Muzzled, Failed };
  Kind kind = Kind::Pass;
  registry::EncodedFrames replies;
};

// `channels`: the live channel registry the muzzle is announced in; `now`:
// the monotonic clock's reading.
runtime::Awaitable<ChatFloodVerdict> check_chat_flood(
    // kept alive by: the calling command, which holds the runtime and awaits this call
    const features::CommandRuntime& runtime,
    // kept alive by: the calling command, which holds the context and awaits this call
    const channels::ChannelContext& channels, ChatFloodRequest request, runtime::SteadyTime now);

}  // namespace brellix::features
