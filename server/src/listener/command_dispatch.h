// Command dispatch: how a listener runs the commands of its client sessions
// and the accept loop's refused-connection events. A session submits each
// command from its reader, and the command starts at once as a task on the
// executor it is given (the session's own worker), routed by kind:
// session-control commands and share-list traffic run at once, searches
// behind search slots of their own (as many as there are handler slots),
// every other command behind one of a fixed number of handler slots, which
// account work gives back while it waits. A burst of searches thus waits for
// searches only: the commands every other user needs never queue behind it.
// A session has at most one command in flight, so its commands reach the
// executor in frame order.
// An exception escaping one command is logged and contained: only that
// command's reply is lost. The listener closes the dispatch when its
// connections have ended and waits for the commands still running.
// Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::listener {

enum class CommandSet : std::uint8_t { Inline, Control, Share, Slot, Search };

// The routing table: kind 90 inline; 0, 2, 3, 4, 5, 10, 13 control; 78
// with a share-list message type (100, 102, 110, 870, 10300) share; 78 with
// a search (200) the search set; every other command the slot set.
CommandSet route_command(const session_command::SessionCommand& command);

// 1 below 2 processors, processors / 2 below 8, else 4.
std::size_t handler_slot_count(std::size_t processors);

class DirectCommandDispatch final : public session_command::CommandDispatch {
 public:
  // `handler_slots` bounds the slot set, and the search set apart from it;
  // 0 counts as 1.
  DirectCommandDispatch(std::shared_ptr<session_command::CommandExecutor> executor, std::size_t handler_slots);
  ~DirectCommandDispatch() override;

  bool submit(session_command::SessionCommand command, const boost::asio::any_io_executor& executor) override;

  // Refuses later commands and completes once every submitted one has ended.
  runtime::Awaitable<void> close_and_drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brellix::listener
