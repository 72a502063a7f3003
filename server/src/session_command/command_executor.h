// The seam between the client sessions and the command executor: the
// listener's command dispatch hands every session command to an executor, one
// execution per command. Contract: every command that carries a reply sender
// is answered (an empty frame list when there is nothing to say) or its
// sender is dropped, which ends the sending session with `Io`.
// Implementations are shared by every task of a listener.
#pragma once

#include <cstdint>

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

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual runtime::Awaitable<CommandOutcome> execute_session_command(SessionCommand command) = 0;
};

// How a client session hands its commands to the executor: the session's
// reader submits each command, which runs as a task of its own on the
// session's executor (its worker thread), so a command that needs no
// blocking work completes where its reply is written. The listener owns it
// and waits for every submitted command before the listener task ends.
// Safe on any thread.
class CommandDispatch {
 public:
  virtual ~CommandDispatch() = default;
  // Starts `command` on `executor`; false once the listener stops taking
  // commands (the command is dropped, and its reply sender with it).
  virtual bool submit(SessionCommand command, const boost::asio::any_io_executor& executor) = 0;
};

}  // namespace brellix::session_command
