#include "session_command/command_dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/bottom_frame.h"
#include "runtime/escaped_failure.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "session_command/command_kind.h"

namespace brellix::session_command {


// Lock: `mutex` guards `drained`; the counters are atomic so that a command's
// start and end take no lock. `closed` is set once; the drain is signalled
// once, by whichever of the close and the last end sees both.
struct CommandDispatch::State {
  std::shared_ptr<CommandExecutor> executor;
  runtime::Semaphore search_slots;  // never closed
  std::atomic<std::size_t> in_flight{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> signalled{false};
  std::mutex mutex;
  std::optional<runtime::OneshotSender<bool>> drained;

  State(std::shared_ptr<CommandExecutor> e, runtime::Semaphore search)
      : executor(std::move(e)), search_slots(std::move(search)) {}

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

using State = CommandDispatch::State;

// What a failure line names of its command.
struct CommandLabel {
  SessionCommandKind kind;
  std::uint16_t type;
};

CommandLabel label_of(const SessionCommand& command) { return {command.kind, command.message.message_type}; }

void log_failure(CommandLabel label, const std::string& failure) {
  log_command_failure(label.kind, label.type, failure);
}

// Runs one command and hands its end to `answer`; whatever escapes it is
// logged here and goes no further (the answer's sender goes unsent).
runtime::Awaitable<void> execute_contained(std::shared_ptr<State> state, SessionCommand command,
                                           std::optional<AnswerSender> answer) {
  const CommandLabel name = label_of(command);
  std::optional<std::string> failure;
  try {
    auto run = state->executor->execute_session_command(std::move(command));
    auto end = co_await std::move(run);
    if (answer) (void)answer->send(std::move(end));
  } catch (...) {
    // Cancellation (the executor was stopped) is how the task ends, not a fault.
    failure = runtime::escaped_failure(std::current_exception());
    if (!failure) throw;
  }
  if (failure) log_failure(name, *failure);
}

[[noreturn]] void slots_closed() {
  std::fputs("event handler slots are never closed\n", stderr);
  std::terminate();
}

// A search behind one of the search slots.
runtime::Awaitable<void> run_in_search_slot(std::shared_ptr<State> state, SessionCommand command,
                                            std::optional<AnswerSender> answer) {
  auto permit = co_await state->search_slots.acquire();
  if (!permit) slots_closed();
  co_await execute_contained(std::move(state), std::move(command), std::move(answer));
}

// The command's own frame, at the bottom of its thread of frames: on the
// executor, it awaits the command and hands its end to `answer` at once.
// co_spawn's frame would take one more turn of the executor before its
// handler sent the answer; a session waiting for its login's answer then
// waited for that turn too. The executor's outstanding work counts the
// command until it ends, as co_spawn's guard did.
runtime::BottomFrame command_bottom(runtime::Awaitable<CommandEnd> task, std::shared_ptr<State> state,
                                    CommandLabel name, std::optional<AnswerSender> answer,
                                    [[maybe_unused]] boost::asio::any_io_executor work) {
  (void)co_await boost::asio::dispatch(boost::asio::use_awaitable);
  std::optional<CommandEnd> end;
  std::exception_ptr error;
  try {
    end.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (auto failure = runtime::escaped_failure(error)) log_failure(name, *failure);
  } else if (answer) {
    (void)answer->send(std::move(*end));
  }
  state->ended();
}

// Starts the command as the executor's own task, with command_bottom in
// place of co_spawn's frame: the command's frames are its own and that one.
// What escapes it is logged as the contained run logs it.
void start_unwrapped(const std::shared_ptr<State>& state, SessionCommand command,
                     const boost::asio::any_io_executor& executor, std::optional<AnswerSender> answer) {
  const CommandLabel name = label_of(command);
  auto task = state->executor->execute_session_command(std::move(command));
  auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  auto bottom = command_bottom(std::move(task), state, name, std::move(answer), std::move(work));
  runtime::launch_bottom(std::move(bottom), executor);
}

runtime::Semaphore make_slots(std::size_t count) { return *runtime::Semaphore::create(count == 0 ? 1 : count); }

}  // namespace

CommandDispatch::CommandDispatch(std::shared_ptr<CommandExecutor> executor,
                                             std::size_t search_slots)
    : state_(std::make_shared<State>(std::move(executor), make_slots(search_slots))) {}

CommandDispatch::~CommandDispatch() = default;

bool CommandDispatch::submit(SessionCommand command, const boost::asio::any_io_executor& executor,
                             std::optional<AnswerSender> answer) {
  state_->in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (state_->closed.load(std::memory_order_acquire)) {
    state_->ended();
    return false;
  }
  // Without an executor the command is dropped, and the answer's sender with it.
  if (!state_->executor) {
    state_->ended();
    return true;
  }
  if (takes_search_slot(command)) {
    boost::asio::co_spawn(executor, run_in_search_slot(state_, std::move(command), std::move(answer)),
                          [state = state_](std::exception_ptr) { state->ended(); });
  } else {
    start_unwrapped(state_, std::move(command), executor, std::move(answer));
  }
  return true;
}

std::optional<CommandExecutor*> CommandDispatch::in_place_executor() {
  // A command in a reader ends with its session, which the listener waits
  // for before it closes the dispatch: it is not counted among the submitted.
  if (state_->closed.load(std::memory_order_acquire)) return std::nullopt;
  return state_->executor.get();
}

runtime::Awaitable<void> CommandDispatch::close_and_drain() {
  auto [sender, receiver] = runtime::make_oneshot<bool>();
  {
    std::lock_guard lock(state_->mutex);
    state_->drained.emplace(std::move(sender));
  }
  state_->closed.store(true, std::memory_order_release);
  state_->signal_if_drained();
  (void)co_await receiver.receive();
}

bool takes_search_slot(const SessionCommand& command) {
  return command.kind == SessionCommandKind::ClientMessage && command.message.message_type == 200;
}

std::size_t handler_slot_count(std::size_t processors) {
  if (processors < 2) return 1;
  if (processors < 8) return processors / 2;
  return 4;
}

}  // namespace brellix::session_command
