// The interface between the client sessions and the command executor: the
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

// How a client session hands its commands to the executor. Most commands
// run in the session's reader: `run` awaits the command in the reader's own
// task, so a command that needs no blocking work completes where its reply is
// written, with no task of its own and no hop. The commands that must go on
// while the reader does other work (a registered login, bounded by the login
// deadline; share messages and searches, whose results the reader writes as
// they come; the channel listing, whose lines the reader writes while it
// runs) and the accept loop's refused connections are started apart with
// `submit`. The listener owns it and waits for every submitted command before
// the listener task ends; a command run in a reader ends with its session.
// Safe on any thread.
class CommandDispatch {
 public:
  virtual ~CommandDispatch() = default;
  // Starts `command` on `executor`; false once the listener stops taking
  // commands (the command is dropped, and its reply sender with it).
  virtual bool submit(SessionCommand command, const boost::asio::any_io_executor& executor) = 0;
  // Runs `command` in the caller's task, to its end; false once the listener
  // stops taking commands (the command is dropped, and its reply sender with
  // it). Whatever escapes the command is logged and contained: its reply
  // sender is dropped unsent.
  virtual runtime::Awaitable<bool> run(SessionCommand command) = 0;
};

}  // namespace brellix::session_command
