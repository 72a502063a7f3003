// Task set: coroutine tasks spawned on an executor and owned together, e.g. a
// listener's connection tasks or a link's request tasks. Destroying
// the set cancels every task still running (each ends by unwinding at its
// next wait); `join_next` reports how each finished task ended, `join` waits
// for them all. Every task runs serially (on a strand of its own, or on a
// context run by one thread), so its cancellation is safe from any thread.
// A task may outlive its set while it unwinds: it must own (or share) what it
// uses. The set itself belongs to one task; `size` may be read from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

// How a task ended: normally, by an exception escaping it, or by
// cancellation (of its set, or of the scheduler).
enum class TaskEnd : std::uint8_t { Completed, Failed, Cancelled };

std::string_view describe(TaskEnd end);

struct JoinSummary {
  std::size_t completed = 0;
  std::size_t failed = 0;
  std::size_t cancelled = 0;
};

namespace detail {
struct TaskSetState;
}

// How a task that parks off its frames is taken up again. `resume` answers
// the task's continuation (`cancelled`: the set cancelled it while parked);
// `drop` frees the owner of a parked task that is never resumed (its wait
// was destroyed at the scheduler's stop).
// `serve`, when given, is asked first at a wake that is not a cancellation:
// it may do in place, on the task's executor, what woke the task (a parked
// session writes the frames queued for it), and answers the signal to park
// on again, or null to have the task resumed. It must leave the owner as a
// park finds it, or ready for its continuation.
struct ParkOps {
  Awaitable<void> (*resume)(void* owner, bool cancelled);
  void (*drop)(void* owner) noexcept;
  WakeSignal* (*serve)(void* owner) = nullptr;
};

class ParkLink;
// Tells the bottom frame, which resumes on this thread as soon as the task
// returns, that the task returned parked: the link of a task that returned
// otherwise may be gone with what the task owned.
void note_parked(ParkLink* link);

// The link between a task and its set's bottom frame that lets the task park
// with no coroutine frame at all (a quiet client session): it returns, the
// set keeps it listed as running, and a wake of `signal` starts the
// continuation (the task's ParkOps) as the same task, on the same executor,
// with the same cancellation. The link belongs to what the task owns (the
// owner handed to `park`), so it lives as long as the parked task does.
class ParkLink {
 public:
  // Whether the task runs at the bottom of a set's task, where it may park.
  bool available() const { return (signal_ & kAvailable) != 0; }

  // Called by the task as its last step before it returns normally, only
  // while `available()`: hands `owner` to the park until the task's ParkOps
  // resume or drop it. `signal` must live as long as the owner.
  void park(WakeSignal& signal, void* owner) {
    signal_ = reinterpret_cast<std::uintptr_t>(&signal) | (signal_ & kAvailable);
    owner_ = owner;
    note_parked(this);
  }

 private:
  friend struct ParkRequestAccess;
  // The park's signal, with whether the task may park in its lowest bit (a
  // signal is aligned as a pointer): every quiet session keeps its link, in
  // two words.
  static constexpr std::uintptr_t kAvailable = 1;
  std::uintptr_t signal_ = 0;
  void* owner_ = nullptr;
};

// A task spawned with the link through which it may park.
struct ParkableTask {
  Awaitable<void> task;
  ParkLink* link = nullptr;
  const ParkOps* ops = nullptr;
};

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void spawn(Awaitable<void> task);
  // Spawns on another executor than the set's (a connection on its worker).
  void spawn(Awaitable<void> task, const boost::asio::any_io_executor& executor);
  // Lists a task at once and makes it on `executor`'s thread, where it runs,
  // so that its coroutine frames are allocated by the thread that frees
  // them: a frame freed on another thread than the one that allocated it
  // goes back to that thread's heap under the heap's lock, which the two
  // threads then contend for (an accepted connection, taken by the accepting
  // worker and run by its home worker). Called on `executor`'s own thread,
  // it makes the task and starts it there at once, as `spawn` does. Either
  // way `make` runs before any cancellation of the set reaches the task.
  void spawn_made(std::move_only_function<Awaitable<void>()> make, const boost::asio::any_io_executor& executor);

  // Asks every running task to end (each unwinds at its next wait), as the
  // destructor does, keeping the set for `join`.
  void cancel_all();

  // A handle that spawns into the set from one of its tasks (a connection's
  // task hands its session on as a task of its own); it may outlive the
  // set. Spawned while that task still runs, the new task is joined and
  // cancelled with the others (the set is never empty in between); once the
  // set is gone, a task given to it is dropped unstarted. Call it on the one
  // thread that runs `executor`'s context (a worker's task does): a
  // cancellation posted there reaches the new task only after its spawn has
  // returned.
  class Spawner {
   public:
    explicit Spawner(TaskSet& set) : state_(set.state_) {}
    // False when the set was gone and the task was dropped. A task that
    // never parks comes with no link: `ParkableTask{std::move(task)}`.
    bool spawn(ParkableTask task, const boost::asio::any_io_executor& executor) const;

   private:
    std::shared_ptr<detail::TaskSetState> state_;
  };

  Spawner spawner() { return Spawner(*this); }

  // Tasks spawned and not yet reported by join_next (running or ended).
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The end of a finished task not yet reported, if any.
  std::optional<TaskEnd> try_join_next();

  // A select source: ready with the end of the next finished task. Switch
  // the branch off while the set is empty (it would never be ready).
  class Source {
   public:
    explicit Source(TaskSet& set) : state_(set.state_) {}
    Source(Source&& other) noexcept;
    ~Source() { disarm(); }

    std::optional<TaskEnd> try_take();
    void arm(const Waker& waker);
    void disarm();

   private:
    std::shared_ptr<detail::TaskSetState> state_;
    std::optional<std::uint64_t> id_;
  };

  Source join_source() { return Source(*this); }

  // The end of the next finished task; std::nullopt at once when the set is
  // empty.
  Awaitable<std::optional<TaskEnd>> join_next();

  // Waits until every task has ended and reports (and clears) their ends.
  Awaitable<JoinSummary> join();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace brellix::runtime
