#include "runtime/task_set.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/bottom_frame.h"
#include "runtime/byte_lock.h"
#include "runtime/wake_wait.h"
#include "runtime/worker_context.h"
#include "runtime/counted_ref.h"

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
// other executor (a strand) is held in a block of its own. Either one or
// the other, in the room of one of them and a tag; what follows it in its
// owner may take the rest of the tag's word.
class SerialExecutor {
 public:
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                        asio::execution::outstanding_work.tracked));

  explicit SerialExecutor(Tracked direct) : held_(direct) {}
  explicit SerialExecutor(asio::any_io_executor other)
      : held_(std::make_unique<asio::any_io_executor>(std::move(other))) {}

  asio::any_io_executor get() const {
    if (const auto* direct = std::get_if<Tracked>(&held_)) return asio::any_io_executor(*direct);
    return *std::get<std::unique_ptr<asio::any_io_executor>>(held_);
  }

 private:
  [[no_unique_address]] std::variant<Tracked, std::unique_ptr<asio::any_io_executor>> held_;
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

struct TaskEntry;
// Every running task's entry is held through these: one word each, and the
// count in the entry beside its flags rather than in a block's header.
using EntryRef = CountedRef<TaskEntry>;

// One running task. `signal`, `parked_on`, `finished` and `cancel_requested`
// are touched only on `serial`, which serialises the cancellation with the
// task's own steps and with its completion (a signal must never be emitted
// after the task's frame is gone): a strand of its own, or the executor
// itself when one thread alone runs its context. `next` and `previous` link
// the running tasks of the entry's shard (the list owns them through `next`)
// and are guarded by that shard's lock: a running task costs its set no node
// of its own. `shard` is fixed at the spawn. `references` counts the EntryRefs.
struct TaskEntry {
  explicit TaskEntry(SerialExecutor s) : serial(std::move(s)) {}
  // The flags and the count after it are laid out in its tag's word.
  [[no_unique_address]] SerialExecutor serial;
  bool finished = false;
  bool cancel_requested = false;
  std::uint8_t shard = 0;
  mutable std::atomic<std::uint32_t> references{0};
  asio::cancellation_signal signal;
  // The signal a task parked off its frames waits on (see ParkedTask): its
  // cancellation ends that wait directly, and `signal` holds no handler
  // while the task is parked. Expired, or empty, otherwise.
  std::weak_ptr<WakeSignal> parked_on;
  EntryRef next;
  TaskEntry* previous = nullptr;
};
// A connection's task keeps its entry for the connection's whole life: the
// count and the flags share the last word, and the block stays within 64
// bytes.
static_assert(sizeof(TaskEntry) <= 7 * sizeof(void*));

// The running and finished tasks of one execution context (a worker): the
// spawns and ends on one worker take only its shard's lock, never one that
// every worker shares. `lock` guards `first`, `finished` and `taken`; it is
// never held while a task runs or a signal is emitted. `has_finished` says,
// without the lock, whether an end may be waiting here.
struct alignas(64) TaskShard {
  ByteLock lock;
  std::atomic<bool> has_finished{false};
  std::atomic<const asio::execution_context*> owner{nullptr};
  EntryRef first;
  // Ends not yet reported, from `taken` on.
  std::vector<TaskEnd> finished;
  std::size_t taken = 0;

  // Let go one entry at a time, not as a chain of nested releases.
  ~TaskShard() {
    while (first) first = std::move(first->next);
  }

  // Under `lock`.
  void list(const EntryRef& entry) {
    entry->next = std::move(first);
    if (entry->next) entry->next->previous = entry.get();
    first = entry;
  }
  // Under `lock`; `entry` is listed.
  void unlist(TaskEntry& entry) {
    EntryRef& owner_link = entry.previous != nullptr ? entry.previous->next : first;
    if (entry.next) entry.next->previous = entry.previous;
    auto self = std::move(owner_link);  // keeps `entry` until it is unlinked
    owner_link = std::move(entry.next);
    entry.previous = nullptr;
  }
  // Under `lock`.
  void push_end(TaskEnd end) {
    finished.push_back(end);
    has_finished.store(true);
  }
  // Under `lock`.
  std::optional<TaskEnd> pop_end() {
    if (taken == finished.size()) return std::nullopt;
    const TaskEnd end = finished[taken++];
    if (taken == finished.size()) {
      finished.clear();
      taken = 0;
      has_finished.store(false);
    }
    return end;
  }
};

// A set's tasks in shards, one per execution context they run on (up to
// kShards contexts; beyond that, contexts share shards). `unreported`, the
// tasks not yet reported (running or ended), is the set's own, kept apart
// from the shards so that `size` takes no lock; it goes up at a spawn before
// its task is listed, so a task handed on from another keeps the set from
// ever looking empty in between. `waker_lock` guards `wakers`. `wake_sent` spares the
// ends that follow one another the waker lock: an end wakes only when it
// sets the flag, and a taker clears it before it looks at the shards, so an
// end it does not see wakes it.
struct TaskSetState {
  static constexpr std::size_t kShards = 16;
  std::array<TaskShard, kShards> shards;
  std::atomic<std::size_t> unreported{0};
  std::atomic<bool> wake_sent{false};
  std::atomic<std::size_t> next_look{0};
  // Set when the set is destroyed: a spawner's task is dropped from then on.
  std::atomic<bool> closed{false};
  std::mutex waker_lock;
  WakerList wakers;

  // The shard of the context that `executor` runs on: the one it took
  // first, else a free one taken for it now, else the one it hashes to.
  std::uint8_t shard_for(const asio::any_io_executor& executor) {
    const asio::execution_context* context = &executor.context();
    const auto start = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(context) >> 6) *
                                                0x9E3779B97F4A7C15ull >> 60);
    for (std::size_t probe = 0; probe < kShards; ++probe) {
      const std::size_t index = (start + probe) % kShards;
      const asio::execution_context* owner = shards[index].owner.load(std::memory_order_acquire);
      if (owner == nullptr && shards[index].owner.compare_exchange_strong(owner, context)) owner = context;
      if (owner == context) return static_cast<std::uint8_t>(index);
    }
    return static_cast<std::uint8_t>(start);
  }

  // The end of a finished task not yet reported, from any shard. The look
  // starts after the shard of the last end taken, so that no shard's ends
  // wait behind another's that keeps ending.
  std::optional<TaskEnd> take_end() {
    wake_sent.store(false);
    const std::size_t start = next_look.load(std::memory_order_relaxed);
    for (std::size_t step = 0; step < kShards; ++step) {
      const std::size_t index = (start + step) % kShards;
      TaskShard& shard = shards[index];
      if (!shard.has_finished.load()) continue;
      std::optional<TaskEnd> end;
      {
        std::lock_guard lock(shard.lock);
        end = shard.pop_end();
      }
      if (end) {
        unreported.fetch_sub(1);
        next_look.store((index + 1) % kShards, std::memory_order_relaxed);
        return end;
      }
    }
    return std::nullopt;
  }

  // After an end was listed: wakes the waiters unless an end since their
  // last look has already done so.
  void wake_waiters() {
    if (wake_sent.exchange(true)) return;
    std::lock_guard lock(waker_lock);
    wakers.wake_all();
  }
};

}  // namespace detail

namespace {

void request_cancel(const detail::EntryRef& entry) {
  asio::post(entry->serial.get(), [entry] {
    if (entry->finished) return;
    entry->cancel_requested = true;
    if (auto parked = entry->parked_on.lock()) {
      cancel_wake_wait(*parked);
      return;
    }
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
  detail::TaskShard& shard = state.shards[entry.shard];
  {
    std::lock_guard lock(shard.lock);
    shard.unlist(entry);
    shard.push_end(end);
  }
  state.wake_waiters();
}

}  // namespace

namespace {
thread_local ParkLink* returned_parked = nullptr;
}  // namespace

void note_parked(ParkLink* link) { returned_parked = link; }

// What the bottom frame reads of a task's park request, and clears.
struct ParkRequestAccess {
  static void set_available(ParkLink& link, bool available) {
    link.signal_ = (link.signal_ & ~ParkLink::kAvailable) | (available ? ParkLink::kAvailable : 0);
  }
  static WakeSignal& take_signal(ParkLink& link) {
    auto* signal = reinterpret_cast<WakeSignal*>(link.signal_ & ~ParkLink::kAvailable);
    link.signal_ &= ParkLink::kAvailable;
    return *signal;
  }
  static void* take_owner(ParkLink& link) { return std::exchange(link.owner_, nullptr); }
  static void give_owner(ParkLink& link, void* owner) { link.owner_ = owner; }
  static bool holds_owner(const ParkLink& link) { return link.owner_ != nullptr; }
  // While the task is parked its link holds neither a signal nor the
  // available bit (both were taken when it parked), so the link's signal
  // word keeps the task's ParkOps for the park: the parked wait then holds
  // the link alone. The ops are aligned as a pointer, so the word still
  // reads as not available.
  static void stash_ops(ParkLink& link, const ParkOps* ops) { link.signal_ = reinterpret_cast<std::uintptr_t>(ops); }
  static const ParkOps* take_ops(ParkLink& link) {
    return reinterpret_cast<const ParkOps*>(std::exchange(link.signal_, std::uintptr_t{0}));
  }
};
static_assert(alignof(WakeSignal) > 1, "a park link keeps a flag in its signal's lowest bit");
static_assert(alignof(ParkOps) > 1, "a parked task's ops read as a link that is not available");

namespace {

// The link and continuation of a task that may park.
struct Parking {
  ParkLink* link = nullptr;
  const ParkOps* ops = nullptr;
};

void launch_task(Awaitable<void> task, std::shared_ptr<detail::TaskSetState> state,
                 detail::EntryRef entry, Parking parking, bool resumed);

// A parked owner freed on its executor, as a task's frames are unwound there
// when their wait is destroyed; freed anyway when that post never runs.
struct ParkedOwner {
  ParkedOwner(const ParkOps* ops, void* owner) : ops(ops), owner(owner) {}
  ParkedOwner(ParkedOwner&& other) noexcept : ops(other.ops), owner(std::exchange(other.owner, nullptr)) {}
  ParkedOwner& operator=(ParkedOwner&&) = delete;
  ~ParkedOwner() {
    if (owner != nullptr) ops->drop(owner);
  }
  const ParkOps* ops;
  void* owner;
};

// The wait of a task parked off its frames: all that is left of the task
// while it is parked, besides what its owner holds. Its wake (or the set's
// cancellation, which ends the wait itself) starts the task's continuation
// as the same entry. The task's ParkOps wait in its link (see
// ParkRequestAccess::stash_ops) until the park ends.
class ParkedTask {
 public:
  using executor_type = asio::any_io_executor;
  // `parking.link` has given up its signal and its available bit.
  ParkedTask(std::shared_ptr<detail::TaskSetState> state, detail::EntryRef entry, Parking parking)
      : state_(std::move(state)), entry_(std::move(entry)), link_(parking.link) {
    ParkRequestAccess::stash_ops(*link_, parking.ops);
  }
  ParkedTask(ParkedTask&& other) noexcept
      : state_(std::move(other.state_)), entry_(std::move(other.entry_)), link_(std::exchange(other.link_, nullptr)) {}
  ParkedTask& operator=(ParkedTask&&) = delete;
  ~ParkedTask() {
    if (link_ == nullptr) return;
    const ParkOps* ops = ParkRequestAccess::take_ops(*link_);
    if (!ParkRequestAccess::holds_owner(*link_)) return;
    ParkedOwner owner(ops, ParkRequestAccess::take_owner(*link_));
    asio::post(entry_->serial.get(), [owner = std::move(owner)] {});
  }

  executor_type get_executor() const { return entry_->serial.get(); }

  // Parks the task of `entry` on `signal`. The entry's cancellation ends the
  // wait itself (see TaskEntry::parked_on), so that the entry's signal holds
  // no handler, and no handler's block, for as long as the task is parked.
  static void park(WakeSignal& signal, std::shared_ptr<detail::TaskSetState> state, detail::EntryRef entry,
                   Parking parking) {
    entry->signal.slot().clear();
    entry->parked_on = signal.weak_handle();
    const bool cancelled = entry->cancel_requested;
    start_wake_wait(signal, asio::cancellation_slot(),
                    WaitHandler::of(ParkedTask(std::move(state), std::move(entry), parking)));
    // Cancelled while it ran or was served: the park ends at once.
    if (cancelled) cancel_wake_wait(signal);
  }

  void operator()(boost::system::error_code error) && {
    entry_->parked_on.reset();
    ParkLink* const link = std::exchange(link_, nullptr);
    const Parking parking{link, ParkRequestAccess::take_ops(*link)};
    void* owner = ParkRequestAccess::take_owner(*link);
    // A cancellation stays, as it does in a task's cancellation state: one
    // that came after the wake but before this turn still counts.
    const bool cancelled = error == asio::error::operation_aborted || entry_->cancel_requested;
    if (!cancelled && parking.ops->serve != nullptr) {
      if (WakeSignal* signal = parking.ops->serve(owner)) {
        // Served in place: the task stays parked, with no frame started.
        ParkRequestAccess::give_owner(*link, owner);
        park_again(*signal, parking);
        return;
      }
    }
    // The owner holds the link, which the continuation may park on again.
    Awaitable<void> task = parking.ops->resume(owner, cancelled);
    launch_task(std::move(task), std::move(state_), std::move(entry_), parking, true);
  }

 private:
  // As the bottom frame parks a task that returned parked.
  void park_again(WakeSignal& signal, Parking parking) { park(signal, std::move(state_), std::move(entry_), parking); }

  std::shared_ptr<detail::TaskSetState> state_;
  detail::EntryRef entry_;
  ParkLink* link_;
};
// Every quiet session is parked in one, which its wait keeps in place in the
// signal's state, with no block of its own.
static_assert(WaitHandler::kKeptInRoom<ParkedTask>, "a parked task no longer fits its wait's room");

// The bottom frame of one task, in place of co_spawn's: it does what
// co_spawn's does (start on the task's executor, take what escapes the
// task, never end within the spawn's own call) without co_spawn's handler,
// its two work guards and its executor copies, and with the task's
// cancellation state connected to the entry's signal directly rather than
// through a forwarding handler of its own. A connection's task stays
// suspended on it for the connection's whole life, so its size is paid per
// connection. The outstanding work that co_spawn's guard counted is counted
// by the entry's executor (see spawn_into), which lives as long as the
// entry. A task given a link may instead return parked: the frame then
// hands the entry to the park's wait and ends without an end to report.
BottomFrame task_bottom(
    Awaitable<void> task, std::shared_ptr<detail::TaskSetState> state, detail::EntryRef entry,
    Parking parking, bool resumed) {
  ParkLink* const link = parking.link;
  // A parked task resumes from its wake's handler, already on its executor
  // and outside any spawn: it starts at once and may end at once.
  if (!resumed) {
    (void)co_await asio::dispatch(asio::use_awaitable);
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = false;
  }
  std::exception_ptr error;
  if (link != nullptr) ParkRequestAccess::set_available(*link, true);
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  // Only a task that parked is known to have left its link: one that ended
  // may have freed it.
  if (link != nullptr && std::exchange(returned_parked, nullptr) == link && !error) {
    // The task has returned and owns nothing now but what the park holds.
    // The park clears the entry's signal, whose handler is this frame's
    // cancellation state: that state is not used again.
    ParkRequestAccess::set_available(*link, false);
    WakeSignal& signal = ParkRequestAccess::take_signal(*link);
    // Cancelled while it ran, after its last wait: the park ends at once, as
    // that wait would have.
    ParkedTask::park(signal, std::move(state), std::move(entry), parking);
    co_return;
  }
  // A task that ended within the spawn's call reports its end from a later
  // turn of its executor, never from inside `spawn`.
  if (!resumed && !(co_await asio::detail::awaitable_thread_has_context_switched{})) {
    (void)co_await asio::post(asio::use_awaitable);
  }
  // On the task's serial executor, after the task's frame has finished.
  report_end(*state, *entry, error);
}

void launch_task(Awaitable<void> task, std::shared_ptr<detail::TaskSetState> state,
                 detail::EntryRef entry, Parking parking, bool resumed) {
  asio::cancellation_slot slot = entry->signal.slot();
  asio::any_io_executor serial = entry->serial.get();
  auto bottom = task_bottom(std::move(task), std::move(state), std::move(entry), parking, resumed);
  launch_bottom(std::move(bottom), serial, slot);
}

// Lists a new task's entry in `state` for `executor`; nothing when
// `require_open` and the set is gone.
std::optional<detail::EntryRef> list_entry(const std::shared_ptr<detail::TaskSetState>& state,
                                           const asio::any_io_executor& executor, bool require_open) {
  // The entry's executor counts the task as outstanding work of its context
  // while the entry lives.
  auto entry = detail::EntryRef::make(detail::serial_for(executor));
  entry->shard = state->shard_for(executor);
  // The destructor marks the set closed before it takes each shard's lock
  // to cancel: a task listed here is either cancelled by it or dropped.
  detail::TaskShard& shard = state->shards[entry->shard];
  std::lock_guard lock(shard.lock);
  if (require_open && state->closed.load()) return std::nullopt;
  state->unreported.fetch_add(1);
  shard.list(entry);
  return entry;
}

// Lists `task` in `state` and starts it on `executor`; drops it unstarted
// (answering false) when `require_open` and the set is gone.
bool spawn_into(const std::shared_ptr<detail::TaskSetState>& state, Awaitable<void> task,
                const asio::any_io_executor& executor, bool require_open, Parking parking = {}) {
  auto entry = list_entry(state, executor, require_open);
  if (!entry) return false;
  launch_task(std::move(task), state, std::move(*entry), parking, false);
  return true;
}

bool runs_on_this_thread(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context) == current_worker_context();
}

}  // namespace

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
  state_->closed.store(true);
  cancel_all();
}

void TaskSet::cancel_all() {
  for (auto& shard : state_->shards) {
    std::lock_guard lock(shard.lock);
    for (auto* entry = &shard.first; *entry; entry = &(*entry)->next) request_cancel(*entry);
  }
}

void TaskSet::spawn(Awaitable<void> task) { spawn(std::move(task), executor_); }

void TaskSet::spawn(Awaitable<void> task, const asio::any_io_executor& executor) {
  (void)spawn_into(state_, std::move(task), executor, false);
}

void TaskSet::spawn_made(std::move_only_function<Awaitable<void>()> make, const asio::any_io_executor& executor) {
  if (runs_on_this_thread(executor)) {
    spawn(make(), executor);
    return;
  }
  auto entry = list_entry(state_, executor, false);
  // Posted to the entry's serial executor ahead of any cancellation, which
  // is posted there too: the task is started before one can reach it. A
  // post that never runs (its context stopped) leaves the entry as a
  // started task's first wait would.
  asio::any_io_executor serial = (*entry)->serial.get();
  asio::post(serial, [state = state_, entry = std::move(*entry), make = std::move(make)]() mutable {
    launch_task(make(), std::move(state), std::move(entry), Parking{}, false);
  });
}

bool TaskSet::Spawner::spawn(ParkableTask task, const asio::any_io_executor& executor) const {
  return spawn_into(state_, std::move(task.task), executor, true, Parking{task.link, task.ops});
}

std::size_t TaskSet::size() const { return state_->unreported.load(); }

std::optional<TaskEnd> TaskSet::try_join_next() { return state_->take_end(); }

TaskSet::Source::Source(Source&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, std::nullopt)) {}

std::optional<TaskEnd> TaskSet::Source::try_take() { return state_->take_end(); }

void TaskSet::Source::arm(const Waker& waker) {
  if (id_) return;
  std::lock_guard lock(state_->waker_lock);
  id_ = state_->wakers.add(waker);
}

void TaskSet::Source::disarm() {
  if (!id_ || !state_) return;
  std::lock_guard lock(state_->waker_lock);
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
