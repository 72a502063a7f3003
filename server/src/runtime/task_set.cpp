#include "runtime/task_set.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace asio = boost::asio;

std::string_view describe(TaskEnd end) {
  switch (end) {
    case TaskEnd::Completed: return "task completed";
    case TaskEnd::Failed: return "task ended by an exception";
    case TaskEnd::Cancelled: return "task was cancelled";
  }
  return "task ended";
}

namespace detail {

// The executor a task's steps run on, counting the task as outstanding work
// of its context while it lives. A connection's task keeps it for the
// connection's whole life: a worker's own context executor is held as it
// is, in two words, rather than in a polymorphic executor's 56 bytes; any
// other executor (a strand) is held in a block of its own.
class SerialExecutor {
 public:
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));

  explicit SerialExecutor(Tracked direct) : direct_(direct) {}
  explicit SerialExecutor(asio::any_io_executor other)
      : other_(std::make_unique<asio::any_io_executor>(std::move(other))) {}

  asio::any_io_executor get() const { return other_ ? *other_ : asio::any_io_executor(*direct_); }

 private:
  std::optional<Tracked> direct_;
  std::unique_ptr<asio::any_io_executor> other_;
};

// The serial executor of a task spawned on `executor`: the executor itself
// when one thread alone runs its context, else a strand of its own.
SerialExecutor serial_for(const asio::any_io_executor& executor) {
  if (runs_on_one_thread(executor)) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
      return SerialExecutor(asio::prefer(*plain, asio::execution::outstanding_work.tracked));
    }
    if (const auto* tracked = executor.target<SerialExecutor::Tracked>()) return SerialExecutor(*tracked);
    return SerialExecutor(asio::prefer(executor, asio::execution::outstanding_work.tracked));
  }
  // A strand wrapped in an executor costs a few hundred bytes per task; only
  // a context run by several threads needs one.
  return SerialExecutor(
      asio::any_io_executor(asio::make_strand(asio::prefer(executor, asio::execution::outstanding_work.tracked))));
}

// One running task. `signal`, `finished` and `cancel_requested` are touched
// only on `serial`, which serialises the cancellation with the task's own
// steps and with its completion (a signal must never be emitted after the
// task's frame is gone): a strand of its own, or the executor itself when
// one thread alone runs its context. `next` and `previous` link the set's
// running tasks (the list owns them through `next`) and are guarded by the
// set's lock: a running task costs its set no node of its own.
struct TaskEntry {
  explicit TaskEntry(SerialExecutor s) : serial(std::move(s)) {}
  SerialExecutor serial;
  asio::cancellation_signal signal;
  std::shared_ptr<TaskEntry> next;
  TaskEntry* previous = nullptr;
  bool finished = false;
  bool cancel_requested = false;
};

// Lock: `mutex` guards the running list, its count, the finished list and
// the wakers; it is never held while a task runs or a signal is emitted.
struct TaskSetState {
  std::mutex mutex;
  std::shared_ptr<TaskEntry> first;
  std::size_t running = 0;
  std::deque<TaskEnd> finished;
  WakerList wakers;
  // Set when the set is destroyed: a spawner's task is dropped from then on.
  bool closed = false;

  // Let go one entry at a time, not as a chain of nested releases.
  ~TaskSetState() {
    while (first) first = std::move(first->next);
  }

  // Under `mutex`.
  void list(const std::shared_ptr<TaskEntry>& entry) {
    entry->next = std::move(first);
    if (entry->next) entry->next->previous = entry.get();
    first = entry;
    ++running;
  }
  // Under `mutex`; `entry` is listed.
  void unlist(TaskEntry& entry) {
    std::shared_ptr<TaskEntry>& owner = entry.previous != nullptr ? entry.previous->next : first;
    if (entry.next) entry.next->previous = entry.previous;
    auto self = std::move(owner);  // keeps `entry` until it is unlinked
    owner = std::move(entry.next);
    entry.previous = nullptr;
    --running;
  }
};

}  // namespace detail

namespace {

void request_cancel(const std::shared_ptr<detail::TaskEntry>& entry) {
  asio::post(entry->serial.get(), [entry] {
    if (entry->finished) return;
    entry->cancel_requested = true;
    entry->signal.emit(asio::cancellation_type::all);
  });
}

// How a task ended, from what escaped it (nothing: it completed).
TaskEnd end_of(const std::exception_ptr& error, bool cancel_requested) {
  if (!error) return TaskEnd::Completed;
  if (cancel_requested) return TaskEnd::Cancelled;
  // An aborted wait without our request: the scheduler is tearing the task
  // down.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) return TaskEnd::Cancelled;
  } catch (...) {
  }
  return TaskEnd::Failed;
}

// The end of one task, told to its set. Not in the task's bottom frame:
// what it needs would take room there for the task's whole life.
void report_end(detail::TaskSetState& state, detail::TaskEntry& entry, const std::exception_ptr& error) {
  entry.finished = true;
  const TaskEnd end = end_of(error, entry.cancel_requested);
  std::lock_guard lock(state.mutex);
  state.unlist(entry);
  state.finished.push_back(end);
  state.wakers.wake_all();
}

// The bottom frame of one task, in place of co_spawn's: it does what
// co_spawn's does (start on the task's executor, take what escapes the
// task, never end within the spawn's own call) without co_spawn's handler,
// its two work guards and its executor copies, and with the task's
// cancellation state connected to the entry's signal directly rather than
// through a forwarding handler of its own. A connection's task stays
// suspended on it for the connection's whole life, so its size is paid per
// connection. The outstanding work that co_spawn's guard counted is counted
// by the entry's executor (see spawn_into), which lives as long as this
// frame. Written against Asio's own awaitable thread, as co_spawn is.
asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> task_bottom(
    Awaitable<void> task, std::shared_ptr<detail::TaskSetState> state, std::shared_ptr<detail::TaskEntry> entry) {
  (void)co_await asio::dispatch(asio::use_awaitable);
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = false;
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  // A task that ended within the spawn's call reports its end from a later
  // turn of its executor, never from inside `spawn`.
  if (!(co_await asio::detail::awaitable_thread_has_context_switched{})) {
    (void)co_await asio::post(asio::use_awaitable);
  }
  // On the task's serial executor, after the task's frame has finished.
  report_end(*state, *entry, error);
}

// Lists `task` in `state` and starts it on `executor`; drops it unstarted
// (answering false) when `require_open` and the set is gone.
bool spawn_into(const std::shared_ptr<detail::TaskSetState>& state, Awaitable<void> task,
                const asio::any_io_executor& executor, bool require_open) {
  // The entry's executor counts the task as outstanding work of its context
  // while the entry lives.
  auto entry = std::make_shared<detail::TaskEntry>(detail::serial_for(executor));
  {
    std::lock_guard lock(state->mutex);
    if (require_open && state->closed) return false;
    state->list(entry);
  }
  asio::cancellation_slot slot = entry->signal.slot();
  asio::cancellation_state cancellation(slot);
  asio::any_io_executor serial = entry->serial.get();
  auto bottom = task_bottom(std::move(task), state, std::move(entry));
  asio::detail::awaitable_handler<asio::any_io_executor, void>(std::move(bottom), serial, slot, cancellation).launch();
  return true;
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  cancel_all();
}

void TaskSet::cancel_all() {
  std::lock_guard lock(state_->mutex);
  for (auto* entry = &state_->first; *entry; entry = &(*entry)->next) request_cancel(*entry);
}

void TaskSet::spawn(Awaitable<void> task) { spawn(std::move(task), executor_); }

void TaskSet::spawn(Awaitable<void> task, const asio::any_io_executor& executor) {
  (void)spawn_into(state_, std::move(task), executor, false);
}

bool TaskSet::Spawner::spawn(Awaitable<void> task, const asio::any_io_executor& executor) const {
  return spawn_into(state_, std::move(task), executor, true);
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running + state_->finished.size();
}

std::optional<TaskEnd> TaskSet::try_join_next() {
  std::lock_guard lock(state_->mutex);
  if (state_->finished.empty()) return std::nullopt;
  TaskEnd end = state_->finished.front();
  state_->finished.pop_front();
  return end;
}

TaskSet::Source::Source(Source&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, std::nullopt)) {}

std::optional<TaskEnd> TaskSet::Source::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->finished.empty()) return std::nullopt;
  TaskEnd end = state_->finished.front();
  state_->finished.pop_front();
  return end;
}

void TaskSet::Source::arm(const Waker& waker) {
  if (id_) return;
  std::lock_guard lock(state_->mutex);
  id_ = state_->wakers.add(waker);
}

void TaskSet::Source::disarm() {
  if (!id_ || !state_) return;
  std::lock_guard lock(state_->mutex);
  state_->wakers.remove(*id_);
  id_.reset();
}

Awaitable<std::optional<TaskEnd>> TaskSet::join_next() {
  std::optional<TaskEnd> end;
  if (!empty()) end = co_await wait_for(join_source());
  co_return end;
}

Awaitable<JoinSummary> TaskSet::join() {
  JoinSummary summary;
  while (auto end = co_await join_next()) {
    switch (*end) {
      case TaskEnd::Completed: ++summary.completed; break;
      case TaskEnd::Failed: ++summary.failed; break;
      case TaskEnd::Cancelled: ++summary.cancelled; break;
    }
  }
  co_return summary;
}

}  // namespace brellix::runtime
