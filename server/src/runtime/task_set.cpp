#include "runtime/task_set.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <exception>
#include <mutex>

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

// One running task. `signal`, `finished` and `cancel_requested` are touched
// only on `serial`, which serialises the cancellation with the task's own
// steps and with its completion (a signal must never be emitted after the
// task's frame is gone): a strand of its own, or the executor itself when
// one thread alone runs its context. `next` and `previous` link the set's
// running tasks (the list owns them through `next`) and are guarded by the
// set's lock: a running task costs its set no node of its own.
struct TaskEntry {
  explicit TaskEntry(asio::any_io_executor s) : serial(std::move(s)) {}
  asio::any_io_executor serial;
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
  asio::post(entry->serial, [entry] {
    if (entry->finished) return;
    entry->cancel_requested = true;
    entry->signal.emit(asio::cancellation_type::all);
  });
}

// Lists `task` in `state` and starts it on `executor`; drops it unstarted
// (answering false) when `require_open` and the set is gone.
bool spawn_into(const std::shared_ptr<detail::TaskSetState>& state, Awaitable<void> task,
                const asio::any_io_executor& executor, bool require_open) {
  // A strand wrapped in an executor costs a few hundred bytes per task,
  // which an idle connection's task would keep for its whole life.
  auto entry = std::make_shared<detail::TaskEntry>(
      runs_on_one_thread(executor) ? executor : asio::any_io_executor(asio::make_strand(executor)));
  {
    std::lock_guard lock(state->mutex);
    if (require_open && state->closed) return false;
    state->list(entry);
  }
  // The completion runs on the task's serial executor, after the task's
  // frame has finished.
  asio::co_spawn(entry->serial, std::move(task),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(), [state, entry](std::exception_ptr error) {
                       entry->finished = true;
                       TaskEnd end = TaskEnd::Completed;
                       if (error) end = entry->cancel_requested ? TaskEnd::Cancelled : TaskEnd::Failed;
                       if (error && !entry->cancel_requested) {
                         // An aborted wait without our request: the scheduler is
                         // tearing the task down.
                         try {
                           std::rethrow_exception(error);
                         } catch (const boost::system::system_error& failure) {
                           if (failure.code() == asio::error::operation_aborted) end = TaskEnd::Cancelled;
                         } catch (...) {
                         }
                       }
                       std::lock_guard lock(state->mutex);
                       state->unlist(*entry);
                       state->finished.push_back(end);
                       state->wakers.wake_all();
                     }));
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
