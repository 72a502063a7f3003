#include "listener/event_loop.h"

#include <boost/asio/this_coro.hpp>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "observability/event_line.h"
#include "registry/handler_slot.h"
#include "runtime/escaped_failure.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/task_set.h"
#include "session_command/command_kind.h"

namespace brellix::listener {

namespace {

using session_command::SessionCommand;
using session_command::SessionCommandKind;

// Runs one command; whatever escapes it is logged here and goes no further.
runtime::Awaitable<void> execute_contained(std::shared_ptr<session_command::CommandExecutor> executor,
                                           SessionCommand command) {
  auto name = session_command::kind_name(command.kind);
  std::optional<std::string> failure;
  try {
    // Without an executor the command is dropped: its reply sender with it.
    if (executor) {
      auto run = executor->execute_session_command(std::move(command));
      (void)co_await std::move(run);
    }
  } catch (...) {
    // Cancellation (the set was dropped) is how the task ends, not a fault.
    failure = runtime::escaped_failure(std::current_exception());
    if (!failure) throw;
  }
  if (failure) observability::write_event_line("BRELLIX_LISTENER_COMMAND_FAILED kind={} error={}", name, *failure);
}

runtime::Awaitable<void> execute_in_slot(std::shared_ptr<session_command::CommandExecutor> executor,
                                         runtime::Semaphore slots, SessionCommand command) {
  auto permit = co_await slots.acquire();  // never closed: the wait cannot fail
  co_await execute_contained(std::move(executor), std::move(command));
}

// A command of the handler-slot set: its slot lives in a holder that the
// command carries, so that account work can give the slot back while it
// waits and take one again afterwards. The holder outlives the execution;
// whatever slot it still holds goes back when it is dropped.
runtime::Awaitable<void> execute_in_handler_slot(std::shared_ptr<session_command::CommandExecutor> executor,
                                                 runtime::Semaphore slots, SessionCommand command) {
  auto permit = co_await slots.acquire();
  if (!permit) {
    std::fputs("event handler slots are never closed\n", stderr);
    std::terminate();
  }
  registry::HandlerSlot slot(slots, std::move(*permit));
  command.handler_slot = &slot;
  co_await execute_contained(std::move(executor), std::move(command));
}

enum class Wake : std::uint8_t { TaskEnded, TaskFailed, Command, Closed };

struct LoopEvent {
  Wake wake = Wake::Closed;
  std::optional<SessionCommand> command;
};

std::optional<LoopEvent> task_ended(runtime::TaskEnd end) {
  return LoopEvent{end == runtime::TaskEnd::Completed ? Wake::TaskEnded : Wake::TaskFailed, std::nullopt};
}

// kept alive by: the service that owns the task set and outlives its tasks
runtime::Awaitable<bool> drain(runtime::TaskSet& set) {
  bool ok = true;
  while (ok && !set.empty()) {
    auto end = co_await set.join_next();
    if (end && *end != runtime::TaskEnd::Completed) ok = false;
  }
  co_return ok;
}

}  // namespace

// Lock: `mutex` guards `drained`; the counters are atomic so that a command's
// start and end take no lock. `closed` is set once; the drain is signalled
// once, by whichever of the close and the last end sees both.
struct DirectCommandDispatch::State {
  std::shared_ptr<session_command::CommandExecutor> executor;
  std::optional<runtime::Semaphore> search_slots;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> signalled{false};
  std::mutex mutex;
  std::optional<runtime::OneshotSender<bool>> drained;

  void signal_if_drained() {
    if (!closed.load(std::memory_order_acquire) || in_flight.load(std::memory_order_acquire) != 0) return;
    if (signalled.exchange(true, std::memory_order_acq_rel)) return;
    std::optional<runtime::OneshotSender<bool>> sender;
    {
      std::lock_guard lock(mutex);
      sender = std::move(drained);
    }
    if (sender) (void)sender->send(true);
  }

  void ended() {
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
    signal_if_drained();
  }
};

namespace {

// A search behind one of the search slots.
runtime::Awaitable<void> run_direct(std::shared_ptr<DirectCommandDispatch::State> state, SessionCommand command) {
  std::optional<runtime::SemaphorePermit> permit;
  auto taken = co_await state->search_slots->acquire();  // never closed: the wait cannot fail
  if (taken) permit.emplace(std::move(*taken));
  co_await execute_contained(state->executor, std::move(command));
}

}  // namespace

DirectCommandDispatch::DirectCommandDispatch(std::shared_ptr<session_command::CommandExecutor> executor,
                                             std::size_t search_slots)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->search_slots.emplace(*runtime::Semaphore::create(search_slots == 0 ? 1 : search_slots));
}

DirectCommandDispatch::~DirectCommandDispatch() = default;

bool DirectCommandDispatch::submit(SessionCommand command, const boost::asio::any_io_executor& executor) {
  state_->in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (state_->closed.load(std::memory_order_acquire)) {
    state_->ended();
    return false;
  }
  if (route_command(command) == CommandSet::Search) {
    auto task = run_direct(state_, std::move(command));
    boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) { state->ended(); });
    return true;
  }
  // Every other command is spawned as the executor's own task: no frame
  // of ours around it, so a command costs one frame fewer to make and to
  // free, and is moved once less. What escapes it is logged as the
  // contained run would log it; the executor outlives the task in `state`.
  const std::string_view name = session_command::kind_name(command.kind);
  if (!state_->executor) {
    state_->ended();
    return true;
  }
  auto task = state_->executor->execute_session_command(std::move(command));
  boost::asio::co_spawn(executor, std::move(task),
                        [state = state_, name](std::exception_ptr error, session_command::CommandOutcome) {
                          if (error) {
                            if (auto failure = runtime::escaped_failure(error)) {
                              observability::write_event_line("BRELLIX_LISTENER_COMMAND_FAILED kind={} error={}", name,
                                                              *failure);
                            }
                          }
                          state->ended();
                        });
  return true;
}

runtime::Awaitable<void> DirectCommandDispatch::close_and_drain() {
  auto [sender, receiver] = runtime::make_oneshot<bool>();
  {
    std::lock_guard lock(state_->mutex);
    state_->drained.emplace(std::move(sender));
  }
  state_->closed.store(true, std::memory_order_release);
  state_->signal_if_drained();
  (void)co_await receiver.receive();
}

CommandSet route_command(const SessionCommand& command) {
  switch (command.kind) {
    case SessionCommandKind::RefusedConnection:
      return CommandSet::Inline;
    case SessionCommandKind::RegisteredLogin:
    case SessionCommandKind::PasswordCheck:
    case SessionCommandKind::ChangePassword:
    case SessionCommandKind::AlterPassword:
    case SessionCommandKind::SetUserLevel:
    case SessionCommandKind::RegisterUser:
    case SessionCommandKind::Ghost:
      return CommandSet::Control;
    case SessionCommandKind::ShareMessage:
      switch (command.message.message_type) {
        case 100:
        case 102:
        case 110:
        case 870:
        case 10300:
          return CommandSet::Share;
        case 200:
          return CommandSet::Search;
        default:
          return CommandSet::Slot;
      }
    default:
      return CommandSet::Slot;
  }
}

std::size_t handler_slot_count(std::size_t processors) {
  if (processors < 2) return 1;
  if (processors < 8) return processors / 2;
  return 4;
}

runtime::Awaitable<EventLoopEnd> run_listener_event_loop(std::shared_ptr<session_command::CommandExecutor> executor,
                                                         EventQueueReceiver events, std::size_t handler_slots,
                                                         std::shared_ptr<DirectCommandDispatch> direct) {
  auto io = co_await boost::asio::this_coro::executor;
  auto slots = *runtime::Semaphore::create(handler_slots == 0 ? 1 : handler_slots);
  auto search_slots = *runtime::Semaphore::create(handler_slots == 0 ? 1 : handler_slots);
  runtime::TaskSet slot_set(io);
  runtime::TaskSet search_set(io);
  runtime::TaskSet share_set(io);
  runtime::TaskSet control_set(io);
  std::optional<EventLoopEnd> end;
  while (!end) {
    auto slot_branch = runtime::branch_if(!slot_set.empty(), slot_set.join_source(), &task_ended);
    auto search_branch = runtime::branch_if(!search_set.empty(), search_set.join_source(), &task_ended);
    auto share_branch = runtime::branch_if(!share_set.empty(), share_set.join_source(), &task_ended);
    auto control_branch = runtime::branch_if(!control_set.empty(), control_set.join_source(), &task_ended);
    auto queue_branch = runtime::branch(
        events.source(),
        [](std::expected<SessionCommand, runtime::QueueError> item) -> std::optional<LoopEvent> {
          if (!item) return LoopEvent{Wake::Closed, std::nullopt};
          return LoopEvent{Wake::Command, std::move(*item)};
        });
    auto wait = runtime::select(std::move(slot_branch), std::move(search_branch), std::move(share_branch),
                                std::move(control_branch), std::move(queue_branch));
    LoopEvent event = co_await std::move(wait);
    if (event.wake == Wake::TaskFailed) {
      end = EventLoopEnd::CommandTaskFailed;
    } else if (event.wake == Wake::Command) {
      SessionCommand& command = *event.command;
      switch (route_command(command)) {
        case CommandSet::Inline:
          co_await execute_contained(executor, std::move(command));
          break;
        case CommandSet::Control:
          control_set.spawn(execute_contained(executor, std::move(command)));
          break;
        case CommandSet::Share:
          share_set.spawn(execute_contained(executor, std::move(command)));
          break;
        case CommandSet::Slot:
          slot_set.spawn(execute_in_handler_slot(executor, slots, std::move(command)));
          break;
        case CommandSet::Search:
          search_set.spawn(execute_in_slot(executor, search_slots, std::move(command)));
          break;
      }
    } else if (event.wake == Wake::Closed) {
      bool ok = co_await drain(slot_set);
      if (ok) ok = co_await drain(search_set);
      if (ok) ok = co_await drain(share_set);
      if (ok) ok = co_await drain(control_set);
      if (direct) co_await direct->close_and_drain();
      end = ok ? EventLoopEnd::Drained : EventLoopEnd::CommandTaskFailed;
    }
  }
  co_return *end;
}

}  // namespace brellix::listener
