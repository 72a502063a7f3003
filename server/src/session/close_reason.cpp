#include "session/close_reason.h"

#include <fmt/format.h>

#include <array>

#include "observability/event_line.h"

namespace brellix::session {

namespace {

constexpr std::array<std::string_view, 14> kKindNames = {
    "PeerClosed",       "Shutdown",       "Backpressure",
    "GhostKill",        "StatsPushFull",  "LoginTimeout",
    "Rejected",         "EventQueueClosed", "EventQueueFull",
    "AuthenticationChannelClosed", "RegisteredLoginRejected", "RegistryCleanupFailed",
    "ShareCleanupFailed", "Io",
};

std::string login_error_debug(const LoginFrameError& error) {
  switch (error.kind) {
    case LoginFrameError::Kind::WrongMessageType:
      return fmt::format("WrongMessageType {{ message_type: {} }}", error.message_type);
    case LoginFrameError::Kind::MalformedLogin: return "MalformedLogin";
    case LoginFrameError::Kind::Framing: return "Framing";
    case LoginFrameError::Kind::SecondLogin: return "SecondLogin";
  }
  return "Framing";
}

}  // namespace

std::string debug_text(const SessionCloseReason& reason) {
  std::string_view name = kKindNames[static_cast<std::size_t>(reason.kind)];
  if (reason.kind == SessionCloseReason::Kind::Rejected) {
    return fmt::format("{}({})", name, login_error_debug(reason.login_error));
  }
  if (reason.kind == SessionCloseReason::Kind::RegisteredLoginRejected) {
    return fmt::format("{}({})", name, session_command::rejection_name(reason.rejection));
  }
  return std::string(name);
}

std::optional<std::string_view> error_identifier(const SessionCloseReason& reason) {
  using Kind = SessionCloseReason::Kind;
  switch (reason.kind) {
    case Kind::Backpressure: return "backpressure";
    case Kind::StatsPushFull: return "stats-push-full";
    case Kind::Rejected:
      switch (reason.login_error.kind) {
        case LoginFrameError::Kind::WrongMessageType: return "wrong-message-type";
        case LoginFrameError::Kind::MalformedLogin: return "malformed-login";
        case LoginFrameError::Kind::Framing: return "framing";
        case LoginFrameError::Kind::SecondLogin: return std::nullopt;
      }
      return std::nullopt;
    case Kind::EventQueueClosed: return "event-queue-closed";
    case Kind::EventQueueFull: return "event-queue-full";
    case Kind::AuthenticationChannelClosed: return "authentication-channel-closed";
    case Kind::RegistryCleanupFailed: return "registry-cleanup-failed";
    case Kind::ShareCleanupFailed: return "share-cleanup-failed";
    case Kind::Io: return "io";
    case Kind::PeerClosed:
    case Kind::Shutdown:
    case Kind::GhostKill:
    case Kind::LoginTimeout:
    case Kind::RegisteredLoginRejected:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string identity_label(std::optional<std::string_view> user_name, std::string_view ip_text) {
  return fmt::format("user={} ip={}", observability::client_text(user_name ? *user_name : std::string_view("-")),
                     ip_text);
}

void log_abnormal_session_close(const SessionCloseReason& reason, std::string_view peer_text) {
  auto identifier = error_identifier(reason);
  if (!identifier) return;
  if (reason.kind == SessionCloseReason::Kind::Rejected &&
      reason.login_error.kind == LoginFrameError::Kind::WrongMessageType) {
    observability::write_event_line("BRELLIX_SESSION_CLOSED_ABNORMALLY {} reason=wrong-message-type message_type={}",
                                    peer_text, reason.login_error.message_type);
    return;
  }
  observability::write_event_line("BRELLIX_SESSION_CLOSED_ABNORMALLY {} reason={}", peer_text, *identifier);
}

}  // namespace brellix::session
