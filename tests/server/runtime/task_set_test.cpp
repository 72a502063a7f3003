#include "runtime/task_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <malloc.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "run_task.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/worker_context.h"
#include "testkit/wait.h"

namespace brellix::runtime {
namespace {

TEST(TaskSet, ReportsHowEachTaskEnded) {
  Scheduler scheduler(testing::workers(2));
  auto future = testing::start_task(scheduler, []() -> Awaitable<std::vector<TaskEnd>> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto [release_tx, release_rx] = make_oneshot<bool>();
    set.spawn([]() -> Awaitable<void> { co_return; }());
    set.spawn([]() -> Awaitable<void> {
      throw std::runtime_error("handler failed");
      co_return;
    }());
    set.spawn([](OneshotReceiver<bool> release) -> Awaitable<void> { (void)co_await release.receive(); }(
        std::move(release_rx)));
    std::vector<TaskEnd> ends;
    ends.push_back(*co_await set.join_next());
    ends.push_back(*co_await set.join_next());
    EXPECT_EQ(set.size(), 1u);
    (void)release_tx.send(true);
    ends.push_back(*co_await set.join_next());
    EXPECT_FALSE((co_await set.join_next()).has_value());  // empty
    co_return ends;
  }());
  auto ends = testing::finish(future);
  ASSERT_TRUE(ends.has_value());
  std::sort(ends->begin(), ends->end());
  EXPECT_EQ(*ends, (std::vector<TaskEnd>{TaskEnd::Completed, TaskEnd::Completed, TaskEnd::Failed}));
}

// Dropping the set cancels its waiting tasks: each unwinds (its receiver is
// destroyed, which its peer sees) and ends as Cancelled.
TEST(TaskSet, DestroyingTheSetCancelsItsTasks) {
  Scheduler scheduler(testing::workers(2));
  auto [item_tx, item_rx] = make_bounded_queue<int>(1);
  auto [gone_tx, gone_rx] = make_oneshot<bool>();
  {
    TaskSet set(scheduler.executor());
    set.spawn([](QueueReceiver<int> items, OneshotSender<bool> on_exit) -> Awaitable<void> {
      // The unwinding drops the receiver first, then reports: the test looks
      // at both (a parameter alone would die only after the report).
      struct Unwind {
        std::optional<QueueReceiver<int>> items;
        OneshotSender<bool> on_exit;
        ~Unwind() {
          items.reset();
          (void)on_exit.send(true);
        }
      } unwind{std::move(items), std::move(on_exit)};
      (void)co_await unwind.items->receive();  // never gets an item
    }(std::move(item_rx), std::move(gone_tx)));
    EXPECT_EQ(set.size(), 1u);
  }
  auto unwound = testing::start_task(scheduler, [](OneshotReceiver<bool> gone) -> Awaitable<bool> {
    auto value = co_await gone.receive();
    co_return value.has_value();
  }(std::move(gone_rx)));
  EXPECT_EQ(testing::finish(unwound), true);
  EXPECT_TRUE(item_tx.is_closed());  // the task's receiver is gone
}

// Tasks that end in any order leave the running ones linked: after the
// newest, the oldest and one between have ended, the counts are right and a
// cancellation still reaches each task left, each of them once.
TEST(TaskSet, TasksEndingAnywhereLeaveTheOthersCancellable) {
  Scheduler scheduler(testing::workers(2));
  auto future = testing::start_task(scheduler, []() -> Awaitable<JoinSummary> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    constexpr int kTasks = 7;
    std::vector<OneshotSender<bool>> releases;
    for (int i = 0; i < kTasks; ++i) {
      auto [tx, rx] = make_oneshot<bool>();
      releases.push_back(std::move(tx));
      set.spawn([](OneshotReceiver<bool> release) -> Awaitable<void> { (void)co_await release.receive(); }(
          std::move(rx)));
    }
    // The set lists the newest first: task 6 is at the head, 0 at the tail.
    for (int i : {kTasks - 1, 0, 3}) {
      (void)releases[static_cast<std::size_t>(i)].send(true);
      EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Completed));
    }
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks - 3));
    set.cancel_all();
    co_return co_await set.join();
  }());
  auto summary = testing::finish(future);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->cancelled, 4u);
  EXPECT_EQ(summary->completed + summary->failed, 0u);
}

// A task handed on through a spawner belongs to the set like the others:
// the set is not empty between the first task's end and the handed-on one's,
// and a cancellation reaches it. Once the set is gone, a task given to the
// spawner is dropped without running (its frame, and what it owns, go at
// once).
TEST(TaskSet, ATaskHandedOnThroughASpawnerBelongsToTheSetUntilTheSetIsGone) {
  Scheduler scheduler(testing::workers(2));
  auto [keep_tx, keep_rx] = make_bounded_queue<int>(1);
  auto future = testing::start_task(scheduler, [](QueueReceiver<int> never) -> Awaitable<std::optional<TaskSet::Spawner>> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto [handed_tx, handed_rx] = make_oneshot<bool>();
    set.spawn([](TaskSet::Spawner spawner, QueueReceiver<int> never, OneshotSender<bool> handed) -> Awaitable<void> {
      auto home = co_await boost::asio::this_coro::executor;
      bool spawned = spawner.spawn(ParkableTask{[](QueueReceiver<int> never) -> Awaitable<void> {
                                     (void)co_await never.receive();  // no item ever comes
                                   }(std::move(never))},
                                   home);
      (void)handed.send(bool(spawned));
    }(set.spawner(), std::move(never), std::move(handed_tx)));
    auto handed = co_await handed_rx.receive();
    EXPECT_TRUE(handed.has_value() && *handed);
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Completed));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.empty());
    set.cancel_all();
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Cancelled));
    EXPECT_TRUE(set.empty());
    co_return set.spawner();
  }(std::move(keep_rx)));
  auto spawner = testing::finish(future);
  ASSERT_TRUE(spawner.has_value() && spawner->has_value());
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE((*spawner)->spawn(ParkableTask{[](std::shared_ptr<int> owned, bool* ran) -> Awaitable<void> {
                                   *ran = true;
                                   (void)owned;
                                   co_return;
                                 }(owned, &ran)},
                                 scheduler.executor()));
  EXPECT_EQ(owned.use_count(), 1);  // the dropped task's frame is gone
  EXPECT_FALSE(ran);
  EXPECT_TRUE(keep_tx.is_closed());  // the cancelled task's receiver is gone
}

// A task made for another worker: its frames come from that worker's
// thread, it is the set's from the call on, and a cancellation asked before
// it started still ends it. Made for the caller's own worker, it is made in
// the call.
TEST(TaskSet, ATaskMadeForAWorkerIsMadeOnItsThreadAndBelongsToTheSetAtOnce) {
  Scheduler scheduler(testing::workers(2));
  auto [keep_tx, keep_rx] = make_bounded_queue<int>(1);
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ExecutorRing> ring,
                                                   QueueReceiver<int> never) -> Awaitable<bool> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto* const here = current_worker_context();
    auto other = ring->next();
    if (&boost::asio::query(other, boost::asio::execution::context) == here) other = ring->next();
    auto own = ring->next();
    if (&boost::asio::query(own, boost::asio::execution::context) != here) own = ring->next();

    auto made_on = std::make_shared<std::atomic<boost::asio::io_context*>>(nullptr);
    auto ran_on = std::make_shared<std::atomic<boost::asio::io_context*>>(nullptr);
    set.spawn_made(
        [made_on, ran_on] {
          made_on->store(current_worker_context());
          return [](std::shared_ptr<std::atomic<boost::asio::io_context*>> ran_on) -> Awaitable<void> {
            ran_on->store(current_worker_context());
            co_return;
          }(ran_on);
        },
        other);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Completed));
    EXPECT_NE(made_on->load(), nullptr);
    EXPECT_NE(made_on->load(), here);
    EXPECT_EQ(ran_on->load(), made_on->load());

    bool made_in_call = false;
    set.spawn_made(
        [&made_in_call] {
          made_in_call = true;
          return []() -> Awaitable<void> { co_return; }();
        },
        own);
    EXPECT_TRUE(made_in_call);
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Completed));

    set.spawn_made(
        [never = std::move(never)]() mutable {
          return [](QueueReceiver<int> never) -> Awaitable<void> {
            (void)co_await never.receive();  // no item ever comes
          }(std::move(never));
        },
        other);
    set.cancel_all();
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Cancelled));
    co_return set.empty();
  }(scheduler.workers(), std::move(keep_rx)));
  auto empty = testing::finish(future);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(*empty);
  EXPECT_TRUE(keep_tx.is_closed());  // the cancelled task's receiver is gone
}

TEST(TaskSet, JoinWaitsForEveryTask) {
  Scheduler scheduler(testing::workers(2));
  auto future = testing::start_task(scheduler, []() -> Awaitable<JoinSummary> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto [tx, rx] = make_unbounded_queue<int>();
    for (int i = 0; i < 50; ++i) {
      set.spawn([](UnboundedSender<int> tx, int i) -> Awaitable<void> {
        (void)tx.send(int(i));
        co_return;
      }(tx, i));
    }
    auto summary = co_await set.join();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(rx.size(), 50u);
    co_return summary;
  }());
  auto summary = testing::finish(future);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->completed, 50u);
  EXPECT_EQ(summary->failed + summary->cancelled, 0u);
}

// Tasks go without a strand only on the scheduler's workers, which one
// thread each runs; a context of the caller's own keeps them on strands.
TEST(TaskSet, OnlyTheSchedulersWorkersCountAsRunByOneThread) {
  Scheduler scheduler(testing::workers(2));
  EXPECT_TRUE(runs_on_one_thread(scheduler.executor()));
  for (std::size_t i = 0; i < scheduler.workers()->size(); ++i) {
    EXPECT_TRUE(runs_on_one_thread(scheduler.workers()->next()));
  }
  boost::asio::io_context own;
  EXPECT_FALSE(runs_on_one_thread(own.get_executor()));
}

// A marking lasts as long as its context: a context made later where a
// marked one was is not marked, and markings past the quick look-up's room
// still count.
TEST(TaskSet, AMarkingEndsWithItsContextAndManyContextsCanBeMarked) {
  std::vector<std::unique_ptr<boost::asio::io_context>> marked;
  for (int i = 0; i < 100; ++i) {
    marked.push_back(std::make_unique<boost::asio::io_context>(1));
    mark_run_by_one_thread(*marked.back());
  }
  for (const auto& context : marked) EXPECT_TRUE(runs_on_one_thread(context->get_executor()));
  marked.clear();
  // The heap hands freed blocks of a size to the next requests of that size.
  std::vector<std::unique_ptr<boost::asio::io_context>> plain;
  for (int i = 0; i < 100; ++i) plain.push_back(std::make_unique<boost::asio::io_context>(1));
  for (const auto& context : plain) EXPECT_FALSE(runs_on_one_thread(context->get_executor()));
}

// A task counts as outstanding work of its context for as long as it runs:
// a context that nothing else keeps busy runs until a task waiting on
// something outside the context (a oneshot sent from another thread) has
// ended. A task that ends without ever waiting is reported from a later
// turn of its executor, never from inside the spawn.
TEST(TaskSet, ATaskKeepsItsContextRunningAndNeverEndsInsideItsSpawn) {
  boost::asio::io_context context;
  TaskSet set(context.get_executor());
  auto ended_inside = std::make_shared<std::atomic<bool>>(true);
  set.spawn([](TaskSet::Spawner spawner, TaskSet::Source ends,
               std::shared_ptr<std::atomic<bool>> ended_inside) -> Awaitable<void> {
    auto home = co_await boost::asio::this_coro::executor;
    (void)spawner.spawn(ParkableTask{[]() -> Awaitable<void> { co_return; }()}, home);
    ended_inside->store(ends.try_take().has_value());
  }(set.spawner(), set.join_source(), ended_inside));
  auto [release_tx, release_rx] = make_oneshot<bool>();
  auto received = std::make_shared<std::atomic<bool>>(false);
  set.spawn([](OneshotReceiver<bool> release, std::shared_ptr<std::atomic<bool>> received) -> Awaitable<void> {
    received->store((co_await release.receive()).has_value());
  }(std::move(release_rx), received));
  std::thread sender([release = std::move(release_tx)]() mutable {
    // Late enough that the waiting task is parked with nothing of the
    // context's own pending: real time on purpose, since the case is a
    // context that has run out of work and must still not return; nothing
    // shows from outside that it has. 30 ms is many scheduler turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)release.send(true);
  });
  context.run();
  sender.join();
  EXPECT_TRUE(received->load());
  EXPECT_EQ(set.size(), 3u);  // all three ended, none reported yet
  EXPECT_FALSE(ended_inside->load());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.try_join_next(), TaskEnd::Completed);
}

// On a context that several threads run, cancellation from another thread
// still reaches tasks that wait, each of them once.
TEST(TaskSet, TasksOnAContextOfManyThreadsAreCancelledFromAnyThread) {
  boost::asio::io_context context;
  auto guard = boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&context] { context.run(); });
  std::vector<OneshotSender<bool>> releases;
  std::optional<TaskSet> set(std::in_place, context.get_executor());
  auto [done_tx, done_rx] = make_unbounded_queue<int>();
  for (int i = 0; i < 40; ++i) {
    auto [release_tx, release_rx] = make_oneshot<bool>();
    releases.push_back(std::move(release_tx));
    set->spawn([](OneshotReceiver<bool> release, UnboundedSender<int> done) -> Awaitable<void> {
      struct Report {
        UnboundedSender<int> done;
        ~Report() { (void)done.send(1); }
      } report{std::move(done)};
      (void)co_await release.receive();  // never released
    }(std::move(release_rx), done_tx));
  }
  set.reset();
  (void)brellix::testing::wait_until([&] { return done_rx.size() >= 40; }, testing::kHangLimit);
  EXPECT_EQ(done_rx.size(), 40u);
  guard.reset();
  context.stop();
  for (auto& thread : threads) thread.join();
}

// What the tests of tasks on several workers share: the senders that keep
// their long tasks waiting (only a cancellation ends those), and counts.
struct ManyWorkers {
  std::mutex lock;
  std::vector<OneshotSender<bool>> holds;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> long_ended{0};
  std::atomic<std::size_t> spawners_done{0};
};

// A task that waits until it is cancelled, counted when its frame goes.
Awaitable<void> wait_for_cancel(OneshotReceiver<bool> hold, std::shared_ptr<ManyWorkers> shared) {
  struct Count {
    std::shared_ptr<ManyWorkers> shared;
    ~Count() { shared->long_ended.fetch_add(1); }
  } count{std::move(shared)};
  (void)co_await hold.receive();
}

// On its own worker, hands on `rounds` tasks through the spawner, every
// `long_every`-th of them one that waits for a cancellation, the others
// ending at once; it lets its worker turn between spawns so that ends and
// spawns interleave. With `until_refused` it goes on past `rounds` until the
// spawner refuses a task (the set is gone), at most a hundred times as many:
// on a machine with fewer processors than workers the spawners may otherwise
// all finish before the set's owner is given its turn.
Awaitable<void> spawn_on_home(TaskSet::Spawner spawner, std::shared_ptr<ManyWorkers> shared, int rounds,
                              int long_every, bool until_refused = false) {
  auto home = co_await boost::asio::this_coro::executor;
  bool refused = false;
  const int most = until_refused ? rounds * 100 : rounds;
  for (int i = 0; i < most && !(until_refused && refused && i >= rounds); ++i) {
    bool taken = false;
    if (i % long_every == 0) {
      auto [hold_tx, hold_rx] = make_oneshot<bool>();
      {
        std::lock_guard lock(shared->lock);
        shared->holds.push_back(std::move(hold_tx));
      }
      taken = spawner.spawn(ParkableTask{wait_for_cancel(std::move(hold_rx), shared)}, home);
    } else {
      taken = spawner.spawn(ParkableTask{[]() -> Awaitable<void> { co_return; }()}, home);
    }
    if (taken) {
      shared->accepted.fetch_add(1);
    } else {
      refused = true;
      shared->refused.fetch_add(1);
    }
    (void)co_await boost::asio::post(home, boost::asio::use_awaitable);
  }
  shared->spawners_done.fetch_add(1);
}

// Tasks spawned on every worker, by tasks of their own there, while the
// set's owner takes their ends on another: each end is reported once,
// whichever worker it came from, and a cancellation then reaches the tasks
// left on every worker. A lost end or wake-up hangs the owner; an end told
// twice, or a worker's task that the cancellation missed, shows in the
// counts.
TEST(TaskSet, EndsFromEveryWorkerAreReportedOnceAndTheCancellationReachesEachWorker) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kRounds = 300;
  constexpr int kLongEvery = 10;
  Scheduler scheduler(testing::workers(kWorkers));
  auto shared = std::make_shared<ManyWorkers>();
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ExecutorRing> ring,
                                                   std::shared_ptr<ManyWorkers> shared) -> Awaitable<JoinSummary> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    for (std::size_t w = 0; w < kWorkers; ++w) {
      set.spawn(spawn_on_home(set.spawner(), shared, kRounds, kLongEvery), ring->next());
    }
    constexpr std::size_t kLong = kWorkers * (kRounds / kLongEvery);
    constexpr std::size_t kCompleting = kWorkers + kWorkers * kRounds - kLong;
    JoinSummary before_cancel;
    while (before_cancel.completed < kCompleting) {
      auto end = co_await set.join_next();
      if (!end || *end != TaskEnd::Completed) {
        ADD_FAILURE() << "unexpected end before the cancellation";
        break;
      }
      ++before_cancel.completed;
    }
    EXPECT_EQ(set.size(), kLong);
    EXPECT_FALSE(set.try_join_next().has_value());
    set.cancel_all();
    JoinSummary after = co_await set.join();
    after.completed += before_cancel.completed;
    EXPECT_TRUE(set.empty());
    co_return after;
  }(scheduler.workers(), shared));
  auto summary = testing::finish(future);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->cancelled, kWorkers * (kRounds / kLongEvery));
  EXPECT_EQ(summary->completed, kWorkers + kWorkers * kRounds - summary->cancelled);
  EXPECT_EQ(summary->failed, 0u);
  EXPECT_EQ(shared->accepted.load(), kWorkers * static_cast<std::size_t>(kRounds));
}

// A task that parks off its frames: it owns itself while it runs, hands
// itself to the park, and its counts tell the test what happened.
struct ParkCounts {
  std::atomic<int> parked{0};
  std::atomic<int> resumed{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> destroyed{0};
  // Wakes done in place by the park's serve, without a resumption.
  std::atomic<int> served{0};
  // Resumptions that ran on a thread other than their executor's worker.
  std::atomic<int> resumed_elsewhere{0};
};

struct Parker {
  Parker(std::shared_ptr<ParkCounts> counts, int parks) : counts(std::move(counts)), parks_left(parks) {}
  ~Parker() { counts->destroyed.fetch_add(1); }
  std::shared_ptr<ParkCounts> counts;
  int parks_left;
  // Turns of its executor taken before each park.
  int turns = 1;
  // The worker context the task was spawned on, when it was.
  boost::asio::io_context* home = nullptr;
  ParkLink link;
  std::shared_ptr<WakeSignal> signal = WakeSignal::make();

  static Awaitable<void> run(std::unique_ptr<Parker> self, bool cancelled) {
    if (cancelled) {
      self->counts->cancelled.fetch_add(1);
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    for (int turn = 0; turn < self->turns; ++turn) (void)co_await boost::asio::post(boost::asio::use_awaitable);
    if (self->parks_left > 0 && self->link.available()) {
      --self->parks_left;
      Parker* owner = self.release();
      owner->link.park(*owner->signal, owner);
      owner->counts->parked.fetch_add(1);
      co_return;
    }
  }
  static Awaitable<void> resume(void* owner, bool cancelled) {
    std::unique_ptr<Parker> self(static_cast<Parker*>(owner));
    self->counts->resumed.fetch_add(1);
    if (self->home != nullptr && current_worker_context() != self->home) self->counts->resumed_elsewhere.fetch_add(1);
    return run(std::move(self), cancelled);
  }
  static void drop(void* owner) noexcept { delete static_cast<Parker*>(owner); }
  static constexpr ParkOps kOps{&Parker::resume, &Parker::drop};
  // Serves its first `serves_left` wakes in place.
  static WakeSignal* serve(void* owner) {
    auto* self = static_cast<Parker*>(owner);
    if (self->serves_left == 0) return nullptr;
    --self->serves_left;
    self->counts->served.fetch_add(1);
    return self->signal.get();
  }
  static constexpr ParkOps kServingOps{&Parker::resume, &Parker::drop, &Parker::serve};
  int serves_left = 0;

  static ParkableTask task(std::unique_ptr<Parker> self) {
    ParkLink* link = &self->link;
    const ParkOps* ops = self->serves_left > 0 ? &kServingOps : &kOps;
    return ParkableTask{run(std::move(self), false), link, ops};
  }
};

// kept alive by: the test, which owns the counts and awaits this call
Awaitable<void> until(const std::atomic<int>& count, int value) {
  while (count.load() < value) (void)co_await boost::asio::post(boost::asio::use_awaitable);
}

// Parked, a task is still the set's running task: no end is reported, and
// each wake runs its continuation as the same task, until it returns for
// good (one end). Cancelled while parked, it resumes as cancelled and ends
// as Cancelled. Either way its owner goes once, and a task spawned without
// a set's bottom (a plain spawn) never finds the park available.
TEST(TaskSet, AParkedTaskStaysTheSetsRunningTaskUntilItsWakeOrCancellation) {
  struct Case {
    const char* name;
    bool cancel;
    TaskEnd end;
    int resumed;
  };
  for (const Case& c : {Case{"woken twice", false, TaskEnd::Completed, 2},
                        Case{"cancelled while parked", true, TaskEnd::Cancelled, 1}}) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(testing::workers(2));
    auto counts = std::make_shared<ParkCounts>();
    auto future = testing::start_task(scheduler, [](std::shared_ptr<ParkCounts> counts, Case c) -> Awaitable<void> {
      TaskSet set(co_await boost::asio::this_coro::executor);
      auto owner = std::make_unique<Parker>(counts, c.cancel ? 1 : 2);
      owner->home = current_worker_context();
      Parker* parker = owner.get();
      EXPECT_TRUE(set.spawner().spawn(Parker::task(std::move(owner)), co_await boost::asio::this_coro::executor));
      co_await until(counts->parked, 1);
      for (int turn = 0; turn < 20; ++turn) (void)co_await boost::asio::post(boost::asio::use_awaitable);
      EXPECT_EQ(set.size(), 1u);
      EXPECT_FALSE(set.try_join_next().has_value());
      EXPECT_EQ(counts->destroyed.load(), 0);
      if (c.cancel) {
        set.cancel_all();
      } else {
        parker->signal->wake();
        co_await until(counts->parked, 2);
        EXPECT_EQ(set.size(), 1u);
        EXPECT_FALSE(set.try_join_next().has_value());
        // Woken from a thread of no executor: it still resumes on its own.
        std::thread([signal = parker->signal] { signal->wake(); }).join();
      }
      EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(c.end));
      EXPECT_TRUE(set.empty());
    }(counts, c));
    ASSERT_TRUE(testing::finish(future));
    EXPECT_EQ(counts->resumed.load(), c.resumed);
    EXPECT_EQ(counts->resumed_elsewhere.load(), 0);
    EXPECT_EQ(counts->cancelled.load(), c.cancel ? 1 : 0);
    EXPECT_EQ(counts->destroyed.load(), 1);
  }
  // A plain spawn: the task cannot park and simply returns.
  Scheduler scheduler(testing::workers(1));
  auto counts = std::make_shared<ParkCounts>();
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ParkCounts> counts) -> Awaitable<void> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    set.spawn(Parker::run(std::make_unique<Parker>(counts, 1), false));
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Completed));
  }(counts));
  ASSERT_TRUE(testing::finish(future));
  EXPECT_EQ(counts->parked.load(), 0);
  EXPECT_EQ(counts->destroyed.load(), 1);
}

// A wake the park's serve takes leaves the task parked on its signal, with
// no resumption and no end; the next wake it does not take resumes the
// task, and a cancellation after a served wake still resumes it cancelled.
TEST(TaskSet, AServedWakeLeavesTheTaskParkedUntilAWakeItDoesNotServe) {
  struct Case {
    const char* name;
    int serves;
    bool cancel;
    TaskEnd end;
  };
  for (const Case& c : {Case{"two served, then resumed", 2, false, TaskEnd::Completed},
                        Case{"one served, then cancelled", 1, true, TaskEnd::Cancelled}}) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(testing::workers(2));
    auto counts = std::make_shared<ParkCounts>();
    auto future = testing::start_task(scheduler, [](std::shared_ptr<ParkCounts> counts, Case c) -> Awaitable<void> {
      TaskSet set(co_await boost::asio::this_coro::executor);
      auto owner = std::make_unique<Parker>(counts, 1);
      owner->serves_left = c.serves;
      Parker* parker = owner.get();
      EXPECT_TRUE(set.spawner().spawn(Parker::task(std::move(owner)), co_await boost::asio::this_coro::executor));
      co_await until(counts->parked, 1);
      for (int served = 1; served <= c.serves; ++served) {
        // From a thread of no executor too: the serve runs on the task's own.
        if (served % 2 == 0) {
          std::thread([signal = parker->signal] { signal->wake(); }).join();
        } else {
          parker->signal->wake();
        }
        co_await until(counts->served, served);
        for (int turn = 0; turn < 20; ++turn) (void)co_await boost::asio::post(boost::asio::use_awaitable);
        EXPECT_EQ(counts->resumed.load(), 0);
        EXPECT_EQ(set.size(), 1u);
        EXPECT_FALSE(set.try_join_next().has_value());
      }
      if (c.cancel) {
        set.cancel_all();
      } else {
        parker->signal->wake();
      }
      EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(c.end));
    }(counts, c));
    ASSERT_TRUE(testing::finish(future));
    EXPECT_EQ(counts->served.load(), c.serves);
    EXPECT_EQ(counts->resumed.load(), 1);
    EXPECT_EQ(counts->cancelled.load(), c.cancel ? 1 : 0);
    EXPECT_EQ(counts->destroyed.load(), 1);
  }
}

// A cancellation that reaches a task after its last wait but before it
// parks ends the park at once: the task resumes as cancelled.
TEST(TaskSet, ATaskCancelledBeforeItParksResumesCancelledAtOnce) {
  Scheduler scheduler(testing::workers(1));
  auto counts = std::make_shared<ParkCounts>();
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ParkCounts> counts) -> Awaitable<void> {
    TaskSet set(co_await boost::asio::this_coro::executor);
    auto owner = std::make_unique<Parker>(counts, 1);
    // The cancellation runs between the task's two turns; the second, a
    // post, does not end early.
    owner->turns = 2;
    EXPECT_TRUE(set.spawner().spawn(Parker::task(std::move(owner)), co_await boost::asio::this_coro::executor));
    set.cancel_all();
    EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Cancelled));
  }(counts));
  ASSERT_TRUE(testing::finish(future));
  EXPECT_EQ(counts->parked.load(), 1);
  EXPECT_EQ(counts->cancelled.load(), 1);
  EXPECT_EQ(counts->destroyed.load(), 1);
}

// A parked task keeps its entry and its wait's handler, and nothing for its
// cancellation: every quiet connection is such a task, on a worker, for as
// long as it is quiet. The cancellation still reaches each of them.
TEST(TaskSet, AParkedTaskKeepsNoBlockForItsCancellation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap and its figures";
#endif
  constexpr int kTasks = 500;
  // The entry's block and the handler's, with the allocator's headers, take
  // 112 bytes; a cancellation handler's block would add 64.
  constexpr std::size_t kPerTask = 144;
  Scheduler scheduler(testing::workers(1));
  auto counts = std::make_shared<ParkCounts>();
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ParkCounts> counts) -> Awaitable<void> {
    // The worker's own executor, as a connection's task is spawned with.
    const boost::asio::any_io_executor executor = current_worker_context()->get_executor();
    TaskSet set(executor);
    std::vector<std::unique_ptr<Parker>> owners;
    for (int i = 0; i < kTasks + 1; ++i) owners.push_back(std::make_unique<Parker>(counts, 1));
    auto park = [&](int count) -> Awaitable<void> {
      const int parked = counts->parked.load() + count;
      for (int i = 0; i < count; ++i) {
        EXPECT_TRUE(set.spawner().spawn(Parker::task(std::move(owners.back())), executor));
        owners.pop_back();
      }
      co_await until(counts->parked, parked);
      for (int turn = 0; turn < 20; ++turn) (void)co_await boost::asio::post(boost::asio::use_awaitable);
    };
    co_await park(1);  // the first fills what the thread caches for the others
    const std::size_t before = ::mallinfo2().uordblks;
    co_await park(kTasks);
    const std::size_t after = ::mallinfo2().uordblks;
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kTasks + 1));
    EXPECT_LT(after, before + kTasks * kPerTask) << before << " -> " << after;
    set.cancel_all();
    for (int i = 0; i < kTasks + 1; ++i) {
      EXPECT_EQ(co_await set.join_next(), std::optional<TaskEnd>(TaskEnd::Cancelled));
    }
  }(counts));
  ASSERT_TRUE(testing::finish(future));
  EXPECT_EQ(counts->cancelled.load(), kTasks + 1);
  EXPECT_EQ(counts->destroyed.load(), kTasks + 1);
}

// A task still parked when its context's parked waits are destroyed (the
// scheduler's stop) is never resumed: its owner is freed on its executor,
// and the set's later cancellation finds nothing to wake.
TEST(TaskSet, AParkedTaskWhoseWaitIsDestroyedFreesItsOwner) {
  boost::asio::io_context io;
  auto counts = std::make_shared<ParkCounts>();
  {
    TaskSet set(io.get_executor());
    boost::asio::post(io, [&] {
      EXPECT_TRUE(set.spawner().spawn(Parker::task(std::make_unique<Parker>(counts, 1)), io.get_executor()));
    });
    for (int turn = 0; turn < 1000 && counts->parked.load() == 0; ++turn) io.run_one();
    ASSERT_EQ(counts->parked.load(), 1);
    io.restart();
    io.poll();
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(discard_parked_waits(io), 1u);
    io.restart();
    io.poll();
    EXPECT_EQ(counts->destroyed.load(), 1);
  }
  io.restart();
  io.poll();
  EXPECT_EQ(counts->resumed.load(), 0);
  EXPECT_EQ(counts->destroyed.load(), 1);
}

// The set destroyed while tasks on every worker keep handing on tasks of
// their own: each handed-on task is either dropped or cancelled, so every
// one the set took ends; none slips in after the cancellation has passed
// its worker to wait forever.
TEST(TaskSet, TasksHandedOnWhileTheSetIsDestroyedAreDroppedOrCancelled) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kRounds = 400;
  Scheduler scheduler(testing::workers(kWorkers));
  auto shared = std::make_shared<ManyWorkers>();
  auto future = testing::start_task(scheduler, [](std::shared_ptr<ExecutorRing> ring,
                                                   std::shared_ptr<ManyWorkers> shared) -> Awaitable<void> {
    {
      TaskSet set(co_await boost::asio::this_coro::executor);
      // The spawners are not the set's own tasks: they go on after it.
      for (std::size_t w = 0; w < kWorkers; ++w) {
        boost::asio::co_spawn(ring->next(), spawn_on_home(set.spawner(), shared, kRounds, 1, true),
                              boost::asio::detached);
      }
      // Destroyed while the spawners are under way.
      while (shared->accepted.load() < kWorkers * kRounds / 4) {
        (void)co_await boost::asio::post(boost::asio::use_awaitable);
      }
    }
    co_return;
  }(scheduler.workers(), shared));
  ASSERT_TRUE(testing::finish(future));
  auto settled = [&] {
    return shared->spawners_done.load() == kWorkers && shared->long_ended.load() == shared->accepted.load();
  };
  (void)brellix::testing::wait_until(settled, testing::kHangLimit);
  EXPECT_EQ(shared->spawners_done.load(), kWorkers);
  EXPECT_EQ(shared->long_ended.load(), shared->accepted.load());
  // The set went while the spawners were under way: some spawns came after.
  EXPECT_GT(shared->refused.load(), 0u);
}

}  // namespace
}  // namespace brellix::runtime
