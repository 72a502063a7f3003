// Small texts and readers that the command executor, the share handlers,
// the ghost handling and the relayed-message handler share: the session's
// user and address text, the login abort words, the ghost reclaim line and
// ghost list rows, the ping sweep frame and the never-zero millisecond
// clock.
// Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "protocol/frame.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "registry/user_egress.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// "user={name} ip={address}", or "user=- ip=-" when the session is gone.
std::string session_user_ip_text(const CommandRuntime& runtime, const registry::SessionKey& key);

// Milliseconds since the first call, wrapping at 32 bits, never 0.
std::uint32_t now_millis_nonzero();
// The same over a given elapsed time (for tests of the wrap).
std::uint32_t millis_nonzero(std::chrono::nanoseconds elapsed);

enum class LoginAbortReason : std::uint8_t {
  WrongPassword = 0,
  Banned = 1,
  Level = 2,
  AccessRestricted = 3,
  Client = 4,
  CommonPassword = 5,
  InvalidUsername = 6,
  Duplicate = 7,
  ServerFull = 8,
  ConnectionLimit = 9,
  ReconnectCooldown = 10,
  Port = 11,
  AccountDisabled = 12,
  DisconnectedDuringLogin = 13,
  AccountStorageFailed = 14,
  SessionRegistrationFailed = 15,
  ShareActivationFailed = 16,
  Other = 17,
};
// "wrong_password", ... "other"; "unknown" for a value outside the list.
std::string_view login_abort_word(LoginAbortReason reason);

// How the liveness probe of a ghost reclaim ended: the older terminal
// answered the ping (the reclaim is declined), the wait for its pong ran out,
// its queue was full, it ended by itself, the new connection closed first,
// the ping could not be encoded, or the older terminal never answered a ping
// at all.
enum class ProbeTag : std::uint8_t {
  Answered = 0,
  TimedOut = 1,
  QueueFull = 2,
  OldEnded = 3,
  NewClosed = 4,
  EncodeFailed = 5,
  NeverAnswered = 6,
};
struct ProbeOutcome {
  ProbeTag tag = ProbeTag::Answered;
  std::chrono::nanoseconds duration{0};
};
// "BRELLIX_GHOST_RECLAIM_{WORD} {endpoint} {detail} {ports}"; none for EncodeFailed.
std::optional<std::string> format_ghost_reclaim_line(const ProbeOutcome& outcome, std::string_view endpoint,
                                                     std::string_view ports);

// One ghost list row for the asker: "Username: {username}  Server:
// {server}" from `sender`, or without one "{username} {server}" as an error
// frame (404).
registry::EncodedFrames ghost_list_row_frames(const CommandRuntime& runtime, std::string_view username,
                                              std::string_view server, const std::optional<ServerTextSource>& sender,
                                              protocol::Encoding encoding);

// The 751 of a ping sweep ("{first} pingall {second} {sequence}") for a
// user with a local terminal, with that user's route; none for a remote or
// unknown user, an empty first text, sequence 0 or an unencodable text.
struct PingSweepFrame {
  registry::LocalUserRoute route;
  protocol::SharedBytes frame;
};
std::optional<PingSweepFrame> ping_sweep_frame(const CommandRuntime& runtime, std::string_view target,
                                               std::string_view first, std::string_view second,
                                               std::uint32_t sequence);

}  // namespace brellix::features
