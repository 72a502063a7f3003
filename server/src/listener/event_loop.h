// The listener's event loop: takes the session commands of its clients
// (and the accept loop's refused-connection events) off the listener's
// event queue and runs the command executor on each. Session-control
// commands run at once in the control set, share-list traffic in the share
// set, searches in the search set behind search slots of their own (as many
// as there are handler slots), every other command in the slot set behind
// one of a fixed number of handler slots; the refused-connection event runs
// inline. A burst of searches thus waits for searches only: the commands
// every other user needs never queue behind it.
// An exception escaping one command is logged and contained: only that
// command's reply is lost. The loop is one task; commands run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/queue.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

namespace brellix::listener {

using EventQueueReceiver = runtime::QueueReceiver<session_command::SessionCommand>;

enum class CommandSet : std::uint8_t { Inline, Control, Share, Slot, Search };

// The routing table: kind 90 inline; 0, 2, 3, 4, 5, 10, 13 control; 78
// with a share-list message type (100, 102, 110, 870, 10300) share; 78 with
// a search (200) the search set; every other command the slot set.
CommandSet route_command(const session_command::SessionCommand& command);

// 1 below 2 processors, processors / 2 below 8, else 4.
std::size_t handler_slot_count(std::size_t processors);

// The direct path of client sessions' commands (see CommandDispatch): each
// command starts at once on its session's executor, a search behind one of
// the search slots, as the event loop would route it. Session-control and
// share-list commands never waited for a slot, and every other command is
// bounded by its session, which has one command in flight at a time.
class DirectCommandDispatch final : public session_command::CommandDispatch {
 public:
  DirectCommandDispatch(std::shared_ptr<session_command::CommandExecutor> executor, std::size_t search_slots);
  ~DirectCommandDispatch() override;

  bool submit(session_command::SessionCommand command, const boost::asio::any_io_executor& executor) override;

  // Refuses later commands and completes once every submitted one has ended.
  runtime::Awaitable<void> close_and_drain();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

enum class EventLoopEnd : std::uint8_t { Drained, CommandTaskFailed };

// Ends Drained once the queue is closed and every command has finished, or
// CommandTaskFailed when a command task was cancelled (the other commands
// are then cancelled too).
// When `direct` is given, the loop also waits for its commands once the queue
// is closed (and closes it to new ones).
runtime::Awaitable<EventLoopEnd> run_listener_event_loop(std::shared_ptr<session_command::CommandExecutor> executor,
                                                         EventQueueReceiver events, std::size_t handler_slots,
                                                         std::shared_ptr<DirectCommandDispatch> direct = nullptr);

}  // namespace brellix::listener
