// Command dispatch: how a listener runs the commands of its client sessions
// and the accept loop's refused-connection events. A session's reader runs
// most of its commands in place, on the executor `in_place_executor` names:
// the command is awaited in the reader's task, and the session has at most
// one command in flight, so its commands run in frame order and the work in flight is bounded by the
// sessions. The few that must run apart from the reader (see
// session_command::CommandDispatch) are submitted and start at once as tasks
// on the executor they are given, routed by kind: searches wait for one of
// the search slots (as many as there are handler slots), so a burst of
// searches waits for searches only; every other submitted command starts at
// once.
// An exception escaping a submitted command is logged and contained here (one
// run in place, by the reader that awaits it): only that command's reply is
// lost. The listener closes the dispatch when its
// connections have ended and waits for the submitted commands still running.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::listener {

// A search (a share message of type 200) waits for a search slot; every
// other submitted command starts at once.
bool takes_search_slot(const session_command::SessionCommand& command);

// 1 below 2 processors, processors / 2 below 8, else 4.
std::size_t handler_slot_count(std::size_t processors);

class DirectCommandDispatch final : public session_command::CommandDispatch {
 public:
  // `search_slots` bounds the searches in flight; 0 counts as 1.
  DirectCommandDispatch(std::shared_ptr<session_command::CommandExecutor> executor, std::size_t search_slots);
  ~DirectCommandDispatch() override;

  bool submit(session_command::SessionCommand command, const boost::asio::any_io_executor& executor) override;
  std::optional<session_command::CommandExecutor*> in_place_executor() override;

  // Refuses later commands and completes once every submitted one has ended.
  runtime::Awaitable<void> close_and_drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brellix::listener
