#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_task.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"
#include "runtime/timer.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::runtime {
namespace {

// How many threads of this process carry `name` (as the kernel keeps it,
// cut at 15 bytes).
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::string current_thread_name() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(Scheduler, OneNamedWorkerPerAvailableProcessor) {
  Scheduler scheduler;
  // Each worker names itself as it starts.
  EXPECT_TRUE(brellix::testing::wait_until([] { return threads_named("brellix-worker") == available_processors(); }))
      << threads_named("brellix-worker");
  auto future = testing::start_task(scheduler, []() -> Awaitable<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(testing::finish(future), "brellix-worker");
}

// Connections go to every worker, the one that runs the service's own tasks
// too, whatever the number of workers: a worker kept for the accept loops
// alone would sit mostly idle while the others are saturated.
TEST(Scheduler, TheWorkerRingTakesEveryWorkerInTurn) {
  for (std::size_t workers : {1u, 2u, 4u, 6u}) {
    Scheduler::Options options;
    options.worker_threads = workers;
    Scheduler scheduler(options);
    auto ring = scheduler.workers();
    ASSERT_EQ(ring->size(), workers);
    std::vector<boost::asio::any_io_executor> seen;
    for (std::size_t i = 0; i < 2 * workers; ++i) seen.push_back(ring->next());
    for (std::size_t i = 0; i < workers; ++i) {
      EXPECT_EQ(seen[i], seen[i + workers]) << workers << " workers, turn " << i;
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << workers << " workers, turns " << j << ", " << i;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), scheduler.executor()), seen.end()) << workers << " workers";
  }
}

TEST(Scheduler, RunBlockingAnswersTheResultOrTheFailure) {
  Scheduler scheduler(testing::workers(2));
  // kept alive by: the test, which owns the scheduler
  auto future = testing::start_task(scheduler, [](Scheduler& scheduler) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto name = co_await scheduler.run_blocking([] { return current_thread_name(); });
    seen.push_back(name ? *name : "error");
    auto failed = co_await scheduler.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    seen.push_back(failed ? "value" : std::string(describe(failed.error())));
    auto nothing = co_await scheduler.run_blocking([] {});
    seen.push_back(nothing ? "done" : "error");
    co_return seen;
  }(scheduler));
  EXPECT_EQ(testing::finish(future),
            (std::vector<std::string>{"brellix-blockin", "blocking task failed", "done"}));
}

// At most max_threads jobs run at once; the rest wait their turn.
TEST(Scheduler, BlockingPoolHonoursItsThreadLimitAndStopsCleanly) {
  BlockingPool::Options options;
  options.max_threads = 2;
  BlockingPool pool(options);
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  auto [release_tx, release_rx] = make_unbounded_queue<int>();
  auto shared_release = std::make_shared<QueueReceiver<int>>(std::move(release_rx));
  std::mutex receive_mutex;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(receive_mutex);
        (void)shared_release->blocking_receive();
      }
      --running;
      ++done;
    }));
  }
  EXPECT_LE(threads_named("brellix-blockin"), 2u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(release_tx.send(int(i)).has_value());
  while (done.load() < 6) std::this_thread::yield();
  EXPECT_LE(most.load(), 2);
  pool.stop();
  EXPECT_EQ(threads_named("brellix-blockin"), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

// Beyond its prompt threads the pool grows only when its queue stands
// still: a burst of short jobs is worked by the prompt threads, and a job
// queued behind one that never ends still runs, on a thread added for it.
TEST(Scheduler, BlockingPoolGrowsPastItsPromptThreadsOnlyWhenItsQueueStandsStill) {
  // What the jobs use is declared before the pool, whose end joins them.
  {
    std::mutex seen_mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> done = 0;
    BlockingPool::Options options;
    options.prompt_threads = 2;
    options.growth_delay = std::chrono::milliseconds(2'000);
    BlockingPool pool(options);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
          std::lock_guard lock(seen_mutex);
          seen.insert(std::this_thread::get_id());
        }
        ++done;
      }));
    }
    ASSERT_TRUE(brellix::testing::wait_until([&] { return done.load() == 200; }));
    std::lock_guard lock(seen_mutex);
    EXPECT_LE(seen.size(), 2u);
  }
  {
    auto [held_tx, held_rx] = make_oneshot<bool>();
    auto [release_tx, release_rx] = make_oneshot<bool>();
    std::atomic<bool> second_ran = false;
    BlockingPool::Options options;
    options.prompt_threads = 1;
    options.growth_delay = std::chrono::milliseconds(5);
    BlockingPool pool(options);
    ASSERT_TRUE(pool.submit([&held_tx, &release_rx] {
      (void)held_tx.send(true);
      (void)release_rx.blocking_receive();
    }));
    ASSERT_TRUE(held_rx.blocking_receive().has_value());  // the prompt thread is held
    ASSERT_TRUE(pool.submit([&] { second_ran = true; }));
    EXPECT_TRUE(brellix::testing::wait_until([&] { return second_ran.load(); }));
    (void)release_tx.send(true);
  }
}

TEST(Scheduler, RunBlockingAfterStopReportsPoolStopped) {
  BlockingPool pool;
  pool.stop();
  Scheduler scheduler(testing::workers(1));
  // A result type with a destructor: the refusal path must not touch a
  // result that was never made.
  // kept alive by: the scheduler or the test that owns the pool
  auto future = testing::start_task(scheduler, [](BlockingPool& pool) -> Awaitable<std::string> {
    auto result = co_await run_blocking(pool, [] { return std::string(64, 'x'); });
    co_return result ? *result : std::string(describe(result.error()));
  }(pool));
  EXPECT_EQ(testing::finish(future), "blocking pool is stopped");
}

// A job still queued when the pool stops is dropped; its task learns so
// instead of waiting for ever.
TEST(Scheduler, RunBlockingOfAJobDroppedByStopReportsPoolStopped) {
  BlockingPool::Options pool_options;
  pool_options.max_threads = 1;
  BlockingPool pool(pool_options);
  auto [busy_tx, busy_rx] = make_oneshot<bool>();
  auto [release_tx, release_rx] = make_oneshot<bool>();
  ASSERT_TRUE(pool.submit([&busy_tx, &release_rx] {
    (void)busy_tx.send(true);
    (void)release_rx.blocking_receive();
  }));
  ASSERT_TRUE(busy_rx.blocking_receive().has_value());  // the only thread is taken

  Scheduler scheduler(testing::workers(1));
  // kept alive by: the scheduler or the test that owns the pool
  auto future = testing::start_task(scheduler, [](BlockingPool& pool) -> Awaitable<std::string> {
    auto result = co_await run_blocking(pool, [] { return std::string("ran"); });
    co_return result ? *result : std::string(describe(result.error()));
  }(pool));
  // Whether the job is queued before the stop or refused by it, it never
  // runs: the only thread stays busy until after the answer.
  std::thread stopper([&pool] { pool.stop(); });
  EXPECT_EQ(testing::finish(future), "blocking pool is stopped");
  (void)release_tx.send(true);
  stopper.join();
}

TEST(Scheduler, StopDestroysUnfinishedTasksAndBreaksBlockOn) {
  Scheduler scheduler(testing::workers(1));
  auto [tx, rx] = make_bounded_queue<int>(1);
  auto [started_tx, started_rx] = make_oneshot<bool>();
  auto future = testing::start_task(scheduler, [](QueueReceiver<int> rx, OneshotSender<bool> started) -> Awaitable<int> {
    (void)started.send(true);
    auto item = co_await rx.receive();
    co_return item ? *item : -1;
  }(std::move(rx), std::move(started_tx)));
  ASSERT_TRUE(started_rx.blocking_receive().has_value());
  scheduler.stop();
  ASSERT_EQ(future.wait_for(testing::kHangLimit), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), RunError::Stopped);
  EXPECT_TRUE(tx.is_closed());  // the task's receiver was destroyed with it
}

// A task that runs at once lets the test stop the scheduler while the thread
// that called block_on is still returning from the spawn (still posting, still
// holding a strand of the executor). That thread is made to lag: it shares one
// processor with the workers and the test, at the lowest priority. The stop
// must wait for the spawn; the sanitizers report the executor used after it
// was destroyed otherwise.
TEST(Scheduler, StopRightAfterATaskStartsWaitsForItsSpawn) {
  struct OneProcessor {
    cpu_set_t saved;
    OneProcessor() {
      CPU_ZERO(&saved);
      (void)::sched_getaffinity(0, sizeof saved, &saved);
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      (void)::sched_setaffinity(0, sizeof one, &one);  // inherited by the threads made below
    }
    ~OneProcessor() { (void)::sched_setaffinity(0, sizeof saved, &saved); }
  } one_processor;

  for (int round = 0; round < 100; ++round) {
    Scheduler scheduler(testing::workers(1));
    auto [started_tx, started_rx] = make_oneshot<bool>();
    std::optional<std::expected<int, RunError>> result;
    std::thread starter([&scheduler, &result, started = std::move(started_tx)]() mutable {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      result = scheduler.block_on([](OneshotSender<bool> started) -> Awaitable<int> {
        (void)started.send(true);
        co_return 1;
      }(std::move(started)));
    });
    ASSERT_TRUE(started_rx.blocking_receive().has_value());
    scheduler.stop();
    starter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result ? **result == 1 : result->error() == RunError::Stopped) << "round " << round;
  }
}

// Another thread keeps waking a task while the scheduler stops: no wake may
// reach the executor once it is gone, and the task still dies with it.
TEST(Scheduler, StopWhileAPlainThreadKeepsWakingATask) {
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = make_bounded_queue<int>(1);
    auto received = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> stopped = false;
    {
      Scheduler scheduler(testing::workers(1));
      boost::asio::co_spawn(
          scheduler.executor(),
          [](QueueReceiver<int> rx, std::shared_ptr<std::atomic<int>> received) -> Awaitable<void> {
            while (co_await rx.receive()) ++*received;
          }(std::move(rx), received),
          boost::asio::detached);
      std::thread waker([&stopped, tx = tx]() mutable {
        while (!stopped.load()) (void)tx.try_send(1);
      });
      while (received->load() < 10) std::this_thread::yield();
      scheduler.stop();
      stopped = true;
      waker.join();
    }
    ASSERT_TRUE(tx.is_closed()) << "round " << round;
  }
}

// A worker looks for work for a while after its last handler, then sleeps:
// work posted from another thread reaches it in either state, in the order
// posted, and stop() ends it in either state.
TEST(Scheduler, PostedWorkReachesAWorkerAwakeOrAsleep) {
  using namespace std::chrono_literals;
  const std::chrono::microseconds gaps[] = {0us, 10us, 200us, 5000us};
  for (auto gap : gaps) {
    // Declared before the scheduler, so that they outlive its worker even
    // when an assertion leaves the loop early.
    std::mutex mutex;
    std::vector<int> ran;
    Scheduler scheduler(testing::workers(1));
    for (int i = 0; i < 20; ++i) {
      // Real time on purpose: the gap between posts is the case (a worker
      // still awake, or gone to sleep); at most 5 ms.
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      boost::asio::post(scheduler.executor(), [&mutex, &ran, i] {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      });
    }
    ASSERT_TRUE(brellix::testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return ran.size() == 20;
    }, testing::kHangLimit)) << "gap " << gap.count() << " us";
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ran, expected) << "gap " << gap.count() << " us";
    // Stopping right after a handler (the worker awake) and after a pause
    // (the worker asleep) both end promptly.
    // Real time on purpose, as above: the worker asleep when stopped.
    if (gap.count() > 1000) std::this_thread::sleep_for(gap);
    const auto before = std::chrono::steady_clock::now();
    scheduler.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "gap " << gap.count() << " us";
  }
}

TEST(Timer, SleepForRunsOnTheManualClockWithoutRealWaiting) {
  Scheduler scheduler(testing::workers(2));
  brellix::testing::ManualClock clock;
  auto start = clock.now();
  // kept alive by: the scheduler or the test that owns the clock
  auto future = testing::start_task(scheduler, [](Clock& clock) -> Awaitable<SteadyTime> {
    co_await sleep_for(clock, std::chrono::seconds(60));
    co_return clock.now();
  }(clock));
  ASSERT_TRUE(clock.wait_for_timers(1, testing::kHangLimit));
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(testing::finish(future), start + std::chrono::seconds(60));
}

TEST(Timer, WithTimeoutCancelsTheSlowOperationOrPassesItsResult) {
  Scheduler scheduler(testing::workers(2));
  brellix::testing::ManualClock clock;
  auto [tx, rx] = make_bounded_queue<int>(1);
  // kept alive by: the scheduler or the test that owns the clock; the caller, which owns the channel end and awaits this call
  auto attempt = [](Clock& clock, QueueReceiver<int>& rx) -> Awaitable<std::string> {
    auto outcome = co_await with_timeout(clock, std::chrono::seconds(5), rx.receive());
    if (!outcome) co_return std::string(describe(outcome.error()));
    co_return *outcome ? std::to_string(**outcome) : "closed";
  };
  auto slow = testing::start_task(scheduler, attempt(clock, rx));
  ASSERT_TRUE(clock.wait_for_timers(1, testing::kHangLimit));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(testing::finish(slow), "operation timed out");

  // The cancelled receive left nothing behind: a later item is received.
  ASSERT_TRUE(tx.try_send(9).has_value());
  auto fast = testing::start_task(scheduler, attempt(clock, rx));
  EXPECT_EQ(testing::finish(fast), "9");
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// An operation that fails ends the wait at once with its own exception: it
// neither waits out the deadline nor turns into a timeout.
TEST(Timer, WithTimeoutPassesTheOperationsFailureAtOnce) {
  Scheduler scheduler(testing::workers(2));
  brellix::testing::ManualClock clock;
  // kept alive by: the scheduler or the test that owns the clock
  auto future = testing::start_task(scheduler, [](Clock& clock) -> Awaitable<std::string> {
    auto failing = []() -> Awaitable<int> {
      throw std::runtime_error("disk gone");
      co_return 0;
    };
    std::string seen;
    try {
      auto outcome = co_await with_timeout(clock, std::chrono::seconds(5), failing());
      seen = outcome ? "value" : std::string(describe(outcome.error()));
    } catch (const std::runtime_error& failure) {
      seen = failure.what();
    }
    co_return seen;
  }(clock));
  // The clock never moves: only the failure can end the wait.
  EXPECT_EQ(testing::finish(future), "disk gone");
  EXPECT_EQ(clock.pending_timers(), 0u);
  scheduler.stop();  // a task still waiting must not keep the future's thread
}

TEST(Timer, SystemClockTimerFires) {
  Scheduler scheduler(testing::workers(1));
  // kept alive by: the scheduler or the test that owns the clock
  auto future = testing::start_task(scheduler, [](Clock& clock) -> Awaitable<bool> {
    auto start = clock.now();
    co_await sleep_for(clock, std::chrono::milliseconds(5));
    co_return clock.now() - start >= std::chrono::milliseconds(5);
  }(scheduler.clock()));
  EXPECT_EQ(testing::finish(future), true);
}

// Records when it was woken, on the real clock.
class WakeRecord final : public WakeTarget {
 public:
  void wake() noexcept override {
    std::lock_guard lock(mutex_);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<SteadyTime> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SteadyTime> times_;
};

// The deadlines of one context share one timer: each fires once, not before
// it is due, whatever order they were scheduled in; one dropped never fires,
// even the earliest, for which the timer was set, and those after it still do.
TEST(Timer, SystemClockDeadlinesFireInTheirOrderAndDroppedOnesNever) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<int> offsets_ms;  // in the order scheduled
    std::vector<std::size_t> dropped;  // indexes into offsets_ms, dropped at once
  };
  const Case cases[] = {
      {"ascending", {10, 20, 30}, {}},
      {"an earlier one after later ones", {40, 30, 10, 20}, {}},
      {"the earliest dropped", {10, 30, 20}, {0}},
      {"all but the last dropped", {10, 20, 30, 40}, {0, 1, 2}},
      {"already passed", {-5, 10}, {}},
      {"the same deadline twice", {15, 15}, {1}},
  };
  Scheduler scheduler(testing::workers(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SteadyTime start = scheduler.clock().now();
    std::vector<std::shared_ptr<WakeRecord>> records;
    std::vector<TimerRegistration> registrations;
    for (int offset : c.offsets_ms) {
      records.push_back(std::make_shared<WakeRecord>());
      registrations.push_back(scheduler.clock().schedule(start + milliseconds(offset), records.back()));
    }
    for (std::size_t index : c.dropped) registrations[index].reset();
    std::this_thread::sleep_for(milliseconds(*std::max_element(c.offsets_ms.begin(), c.offsets_ms.end()) + 40));
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto times = records[i]->times();
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
      ASSERT_EQ(times.size(), dropped ? 0u : 1u) << "deadline " << i;
      if (!dropped) {
        EXPECT_GE(times.front(), start + milliseconds(c.offsets_ms[i])) << "deadline " << i;
      }
    }
  }
}

// Deadlines scheduled and dropped from many threads at once, on a worker's
// context and on others: the table stays whole, and the one kept fires.
TEST(Timer, SystemClockDeadlinesFromManyThreads) {
  Scheduler scheduler(testing::workers(2));
  Clock& clock = scheduler.clock();
  auto kept = std::make_shared<WakeRecord>();
  const TimerRegistration last = clock.schedule(clock.now() + std::chrono::milliseconds(30), kept);
  std::atomic<int> fired_early = 0;
  auto churn = [&] {
    for (int i = 0; i < 2'000; ++i) {
      auto record = std::make_shared<WakeRecord>();
      // Far off, then dropped; every fourth one soon, and dropped just before
      // it falls due, so that drops race the firings.
      const bool soon = i % 4 == 0;
      auto registration = clock.schedule(clock.now() + (soon ? std::chrono::microseconds(200) : std::chrono::seconds(60)),
                                         record);
      if (soon) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      } else if (!record->times().empty()) {
        ++fired_early;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(churn);
  // A fourth of the work from inside a worker, whose own context keeps its
  // deadlines; the plain threads' go to the first context.
  auto future = testing::start_task(scheduler, [](decltype(churn) work) -> Awaitable<bool> {
    work();
    co_return true;
  }(churn));
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(testing::finish(future));
  EXPECT_EQ(fired_early.load(), 0);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return kept->times().size() == 1; }));
}

}  // namespace
}  // namespace brellix::runtime
