// The interface between the client sessions and the command executor: the
// listener's command dispatch hands every session command to an executor, one
// execution per command. Contract: every command that carries a reply sender
// is answered (an empty frame list when there is nothing to say) or its
// sender is dropped, which ends the sending session with `Io`.
// Implementations are shared by every task of a listener.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/select.h"
#include "session_command/login.h"
#include "session_command/session_command.h"

namespace brellix::session_command {

// The one-byte result of one execution.
enum class CommandOutcome : std::uint8_t {
  // 0 to 6: a registered login was rejected with that rejection code.
  LoginActivated = 7,
  Done = 10,
  FailedWithoutReply = 255,
};

inline CommandOutcome login_rejected(RegisteredLoginRejection rejection) {
  return static_cast<CommandOutcome>(static_cast<std::uint8_t>(rejection));
}

// The event line of a command that something escaped: its kind, the message
// type whose handler ran (0 for a command no message type names) and what
// escaped. Written by whoever contains the command: the reader that awaited
// it in place, or the listener's dispatch for one started apart.
void log_command_failure(SessionCommandKind kind, std::uint16_t message_type, std::string_view failure);

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command) = 0;
};

}  // namespace brellix::session_command
