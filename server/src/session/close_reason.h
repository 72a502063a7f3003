// Why a client session ended: the one result of every client connection,
// with the debug form the close lines print, the error identifier of the
// abnormal reasons and the abnormal-close line. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session_command/login.h"

namespace brellix::session {

using session_command::RegisteredLoginRejection;

// Why the login phase refused the connection's frames.
struct LoginFrameError {
  enum class Kind : std::uint8_t { WrongMessageType = 0, MalformedLogin = 1, Framing = 2, SecondLogin = 3 };
  Kind kind = Kind::Framing;
  std::uint16_t message_type = 0;  // WrongMessageType only

  static LoginFrameError wrong_message_type(std::uint16_t type) { return {Kind::WrongMessageType, type}; }
  static LoginFrameError malformed_login() { return {Kind::MalformedLogin, 0}; }
  static LoginFrameError framing() { return {Kind::Framing, 0}; }
  static LoginFrameError second_login() { return {Kind::SecondLogin, 0}; }
  friend bool operator==(const LoginFrameError&, const LoginFrameError&) = default;
};

struct SessionCloseReason {
  enum class Kind : std::uint8_t {
    PeerClosed = 0,
    Shutdown = 1,
    Backpressure = 2,
    GhostKill = 3,
    StatsPushFull = 4,
    LoginTimeout = 5,
    Rejected = 6,
    EventQueueClosed = 7,
    EventQueueFull = 8,
    AuthenticationChannelClosed = 9,
    RegisteredLoginRejected = 10,
    RegistryCleanupFailed = 11,
    ShareCleanupFailed = 12,
    Io = 13,
  };

  Kind kind = Kind::Io;
  LoginFrameError login_error{};                                              // Rejected only
  RegisteredLoginRejection rejection = RegisteredLoginRejection::InvalidLogin;  // RegisteredLoginRejected only

  static SessionCloseReason of(Kind kind) { return SessionCloseReason{kind}; }
  static SessionCloseReason rejected(LoginFrameError error) { return {Kind::Rejected, error}; }
  static SessionCloseReason registered_login_rejected(RegisteredLoginRejection rejection) {
    return {Kind::RegisteredLoginRejected, {}, rejection};
  }

  friend bool operator==(const SessionCloseReason& a, const SessionCloseReason& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::Rejected) return a.login_error == b.login_error;
    if (a.kind == Kind::RegisteredLoginRejected) return a.rejection == b.rejection;
    return true;
  }
};

// Shorthands for the reasons without data.
namespace close {
inline constexpr SessionCloseReason PeerClosed{SessionCloseReason::Kind::PeerClosed};
inline constexpr SessionCloseReason Shutdown{SessionCloseReason::Kind::Shutdown};
inline constexpr SessionCloseReason Backpressure{SessionCloseReason::Kind::Backpressure};
inline constexpr SessionCloseReason GhostKill{SessionCloseReason::Kind::GhostKill};
inline constexpr SessionCloseReason StatsPushFull{SessionCloseReason::Kind::StatsPushFull};
inline constexpr SessionCloseReason LoginTimeout{SessionCloseReason::Kind::LoginTimeout};
inline constexpr SessionCloseReason EventQueueClosed{SessionCloseReason::Kind::EventQueueClosed};
inline constexpr SessionCloseReason EventQueueFull{SessionCloseReason::Kind::EventQueueFull};
inline constexpr SessionCloseReason AuthenticationChannelClosed{SessionCloseReason::Kind::AuthenticationChannelClosed};
inline constexpr SessionCloseReason RegistryCleanupFailed{SessionCloseReason::Kind::RegistryCleanupFailed};
inline constexpr SessionCloseReason ShareCleanupFailed{SessionCloseReason::Kind::ShareCleanupFailed};
inline constexpr SessionCloseReason Io{SessionCloseReason::Kind::Io};
inline constexpr SessionCloseReason Framing{SessionCloseReason::Kind::Rejected,
                                            {LoginFrameError::Kind::Framing, 0}};
}  // namespace close

// "PeerClosed", "Rejected(SecondLogin)",
// "Rejected(WrongMessageType { message_type: 7 })",
// "RegisteredLoginRejected(WrongPassword)".
std::string debug_text(const SessionCloseReason& reason);

// "backpressure", "wrong-message-type", ...; nothing for a normal close.
std::optional<std::string_view> error_identifier(const SessionCloseReason& reason);

// "user=alice ip=192.0.2.7", or "user=- ip=192.0.2.7" without a name.
std::string identity_label(std::optional<std::string_view> user_name, std::string_view ip_text);

// One "BRELLIX_SESSION_CLOSED_ABNORMALLY {peer} reason=..." line for an
// abnormal reason; nothing otherwise.
void log_abnormal_session_close(const SessionCloseReason& reason, std::string_view peer_text);

}  // namespace brellix::session
