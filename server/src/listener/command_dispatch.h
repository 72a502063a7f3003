// Command dispatch: how a listener runs the commands of its client sessions
// and the accept loop's refused-connection events. A session submits each
// command from its reader, and the command starts at once as a task on the
// executor it is given (the session's own worker), routed by kind: searches
// wait for one of the search slots (as many as there are handler slots), so
// a burst of searches waits for searches only; every other command starts
// at once. A command of the handler-slot set takes no slot here: a session
// has at most one command in flight, so its commands reach the executor in
// frame order and the work in flight is bounded by the sessions, and a
// shared slot would serialise the commands of every session of the listener
// (it cut private-message and channel throughput to less than half on two
// cores).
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
  // `search_slots` bounds the searches in flight; 0 counts as 1.
  DirectCommandDispatch(std::shared_ptr<session_command::CommandExecutor> executor, std::size_t search_slots);
  ~DirectCommandDispatch() override;

  bool submit(session_command::SessionCommand command, const boost::asio::any_io_executor& executor) override;

  // Refuses later commands and completes once every submitted one has ended.
  runtime::Awaitable<void> close_and_drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brellix::listener
