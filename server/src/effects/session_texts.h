// Small texts and readers that the command executor, the share handlers and
// the relayed-message handler share: the login endpoint and abort lines,
// the login attempt record, the ghost reclaim line, the user-mode listing,
// transfer count messages, the redirect frame, a name-and-level gate, the
// never-zero millisecond clock and two text tests.
// Plain functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effects/command_runtime.h"
#include "effects/privileged_command.h"
#include "protocol/frame.h"
#include "registry/peer_address.h"
#include "registry/session_key.h"
#include "registry/user_egress.h"

namespace brellix::effects {

// "BRELLIX_LOGIN_ENDPOINT user=... ip=... peer_port=... local_port=...
// client=... link_speed=... data_port=..." and " result=..." when given.
std::string format_login_endpoint_event(std::string_view name, const registry::PeerAddress& address,
                                        std::uint16_t peer_port, std::uint16_t local_port, std::string_view client,
                                        std::uint8_t link_speed, std::uint16_t data_port,
                                        std::optional<std::string_view> result);

// "user={name} ip={address}", or "user=- ip=-" when the session is gone.
std::string session_user_ip_text(const CommandRuntime& runtime, const registry::SessionKey& key);

// Milliseconds since the first call, wrapping at 32 bits, never 0.
std::uint32_t now_millis_nonzero();
// The same over a given elapsed time (for tests of the wrap).
std::uint32_t millis_nonzero(std::chrono::nanoseconds elapsed);

// "+ERROR -ANNOUNCE ..." in listing order; non-staff viewers see only ERROR
// and ANNOUNCE.
std::string user_mode_text(std::uint64_t user_mode, bool staff);

enum class TransferCountKind : std::uint8_t {
  DownloadStarted = 0,   // 218
  DownloadFinished = 1,  // 219
  UploadStarted = 2,     // 220
  UploadFinished = 3,    // 221
  CountsSet = 4,         // 8112
};
struct TransferCountChange {
  TransferCountKind kind = TransferCountKind::CountsSet;
  std::uint16_t downloads = 0;
  std::uint16_t uploads = 0;
  std::optional<std::uint16_t> first;
  std::optional<std::uint16_t> second;
  friend bool operator==(const TransferCountChange&, const TransferCountChange&) = default;
};
std::optional<TransferCountChange> transfer_count_change(const protocol::Message& message);

struct RedirectTarget {
  std::string host;
  std::uint16_t port = 0;
};
// An 821 frame ahead of the bytes; the bytes unchanged when it cannot be built.
std::string prepend_redirect_frame(std::string outbound, const std::optional<RedirectTarget>& target, bool raw_text,
                                   std::uint64_t max_payload);

struct NameLevelGate {
  std::int32_t min_level = 0;
  std::vector<std::string> names;
};
bool passes_name_level_gate(const NameLevelGate& gate, std::uint64_t level, std::string_view name);

// "server:" (ASCII case ignored) ending at a character boundary.
bool has_server_prefix(std::string_view text);
std::string text_or_one(const std::optional<std::string>& text);

// The record of a login attempt the executor keeps while it checks a login.
struct LoginAttempt {
  std::string user;
  std::string client;
  std::optional<registry::PeerAddress> peer;
  registry::PeerAddress address;
  std::uint8_t started = 0;
  std::uint8_t reason = 255;
};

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

LoginAttempt new_login_attempt(bool raw_text, std::string_view nick, std::string_view client,
                               std::optional<registry::PeerAddress> peer, registry::PeerAddress address);
// "user={user} ip={address}".
std::string format_login_endpoint(const LoginAttempt& attempt);
// Writes "BRELLIX_LOGIN_ABORTED {endpoint} stage={stage} reason={word}
// cause={cause}" and keeps the reason in the record.
void log_login_abort(LoginAttempt& attempt, LoginAbortReason reason, std::string_view stage, std::string_view cause);

// How the liveness probe of a ghost reclaim ended.
struct ProbeOutcome {
  std::uint8_t tag = 0;
  std::chrono::nanoseconds duration{0};
};
// "BRELLIX_GHOST_RECLAIM_{WORD} {endpoint} {detail} {ports}"; none for tag 5.
std::optional<std::string> format_ghost_reclaim_line(const ProbeOutcome& outcome, std::string_view endpoint,
                                                     std::string_view ports);

// One ghost list row for the asker: "Username: {username}  Server:
// {server}" from `sender`, or without one "{username} {server}" as a 404.
registry::EncodedFrames ghost_list_row_frames(const CommandRuntime& runtime, std::string_view username,
                                              std::string_view server, const std::optional<ServerTextSource>& sender,
                                              bool raw_text);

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

}  // namespace brellix::effects
