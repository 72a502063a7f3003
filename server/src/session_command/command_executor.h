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

// How a client session hands its commands to the executor. Most commands run
// in the session's reader: the reader awaits the command on the executor that
// `in_place_executor` names, in the reader's own task, so a command that
// needs no blocking work completes where its reply is written, with no task
// of its own and no hop; the reader contains what escapes it. The commands
// that must go on while the reader does other work (a registered login,
// bounded by the login deadline; share messages and searches, whose results
// the reader writes as they come; the channel listing, whose lines the reader
// writes while it runs) and the accept loop's refused connections are started
// apart with `submit`. The listener owns it and waits for every submitted
// command before the listener task ends; a command run in a reader ends with
// its session. Safe on any thread.
class CommandDispatch {
 public:
  virtual ~CommandDispatch() = default;
  // Starts `command` on `executor`; false once the listener stops taking
  // commands (the command is dropped, and its reply sender with it).
  virtual bool submit(SessionCommand command, const boost::asio::any_io_executor& executor) = 0;
  // The executor on which a reader awaits a command in its own task, to its
  // end; nothing once the listener stops taking commands, and null when
  // there is none to run them (the reader then drops the command, and its
  // reply sender with it).
  virtual std::optional<CommandExecutor*> in_place_executor() = 0;
};

}  // namespace brellix::session_command
