#include "session_command/login.h"

#include <array>
#include <utility>

#include "registry/registry_error.h"

namespace brellix::session_command {

namespace {

constexpr std::array<std::string_view, 7> kRejectionNames = {
    "InvalidLogin", "AccountNotFound", "AccountDisabled", "WrongPassword",
    "DuplicateUsername", "Infrastructure", "Encoding",
};

// The registry's ghost-kill mark: the new connection's peer port in the high
// half of the value, its local port in the low half.
constexpr std::uint16_t kGhostKillMark = 1;

}  // namespace

std::string_view rejection_name(RegisteredLoginRejection rejection) {
  auto code = static_cast<std::size_t>(rejection);
  return code < kRejectionNames.size() ? kRejectionNames[code] : std::string_view("InvalidLogin");
}

SessionRegistration::SessionRegistration(registry::SharedCleanupRoute route,
                                         registry::SessionKey key)
    : guard_(std::move(route), key) {}

std::optional<TerminalCloseMark> SessionRegistration::read_terminal_close_mark() {
  auto mark = guard_.registry().read_terminal_close_mark(guard_.key());
  if (!mark) return std::nullopt;
  TerminalCloseMark out;
  if (mark->code == kGhostKillMark) {
    out.kind = TerminalCloseMark::Kind::GhostKill;
    out.new_peer_port = static_cast<std::uint16_t>(mark->value >> 16);
    out.new_local_port = static_cast<std::uint16_t>(mark->value & 0xFFFF);
  } else {
    out.kind = TerminalCloseMark::Kind::StatsPushFull;
  }
  return out;
}

void SessionRegistration::clear_terminal_close_mark() { guard_.registry().clear_terminal_close_mark(guard_.key()); }

void SessionRegistration::mark_ping_answered() { guard_.registry().mark_ping_answered(guard_.key()); }

std::expected<void, std::string> SessionRegistration::withdraw_terminal_guarded() {
  auto done = guard_.registry().withdraw_terminal_guarded(guard_.key());
  if (!done) return std::unexpected(std::string(registry::describe(done.error())));
  return {};
}

std::expected<void, std::string> SessionRegistration::clean_up_session() {
  auto done = registry::clean_up_session(guard_);
  if (!done) return std::unexpected(std::string(registry::describe(done.error())));
  return {};
}

}  // namespace brellix::session_command
