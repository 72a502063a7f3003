// Command dispatch: how a listener runs the commands of its client
// sessions. A session's reader runs most of its commands in place, on the
// executor `in_place_executor` names: the command is awaited in the reader's
// task, and the session has at most one command in flight, so its commands
// run in frame order and the work in flight is bounded by the sessions. The
// few that must run apart from the reader (see CommandDispatch below) are
// submitted and start at once as tasks on the executor they are given,
// routed by kind: searches wait for one of the search slots (as many as there
// are handler slots), so a burst of searches waits for searches only; every
// other submitted command starts at once.
// An exception escaping a submitted command is logged and contained here (one
// run in place, by the reader that awaits it): only that command's answer is
// lost. The listener closes the dispatch when its connections have ended and
// waits for the submitted commands still running.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::session_command {

// A search (a share message of type 200) waits for a search slot; every
// other submitted command starts at once.
bool takes_search_slot(const SessionCommand& command);

// Where a command started apart hands its end to the session that sent it.
using AnswerSender = runtime::OneshotSender<CommandEnd>;

// 1 below 2 processors, processors / 2 below 8, else 4.
std::size_t handler_slot_count(std::size_t processors);

// How a client session hands its commands to the executor. Most commands run
// in the session's reader: the reader awaits the command on the executor that
// `in_place_executor` names, in the reader's own task, so a command that
// needs no blocking work completes where its reply is written, with no task
// of its own and no hop; the reader contains what escapes it. The commands
// that must go on while the reader does other work are started apart with
// `submit`: a registered login, while the reader holds the login deadline
// and the stop signal (the login answers through its own reply channel and
// may go on after it has answered, telling operators and linked servers of a
// banned login); and share messages and searches that the plain call did not
// answer, while the reader goes on writing what is queued for the session
// and reading its socket (a share change can wait many rounds for the share
// writer). The listener owns it and waits for every submitted command before
// the listener task ends; a command run in a reader ends with its session.
// Safe on any thread.
class CommandDispatch {
 public:
  // `search_slots` bounds the searches in flight; 0 counts as 1.
  CommandDispatch(std::shared_ptr<CommandExecutor> executor, std::size_t search_slots);
  ~CommandDispatch();

  // Starts `command` on `executor`; its end goes to `answer` when one is
  // given (the session that sent it waits there). False once the listener
  // stops taking commands (the command is dropped, and `answer` with it:
  // its receiver sees the command end without an answer).
  bool submit(SessionCommand command, const boost::asio::any_io_executor& executor,
              std::optional<AnswerSender> answer = std::nullopt);
  // The executor on which a reader awaits a command in its own task, to its
  // end; nothing once the listener stops taking commands, and null when
  // there is none to run them (the reader then drops the command).
  std::optional<CommandExecutor*> in_place_executor();

  // Refuses later commands and completes once every submitted one has ended.
  runtime::Awaitable<void> close_and_drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brellix::session_command
