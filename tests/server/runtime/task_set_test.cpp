#include "runtime/task_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "run_task.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"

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
    EXPECT_EQ(set.running(), 1u);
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
    EXPECT_EQ(set.running(), 1u);
  }
  auto unwound = testing::start_task(scheduler, [](OneshotReceiver<bool> gone) -> Awaitable<bool> {
    auto value = co_await gone.receive();
    co_return value.has_value();
  }(std::move(gone_rx)));
  EXPECT_EQ(testing::finish(unwound), true);
  EXPECT_TRUE(item_tx.is_closed());  // the task's receiver is gone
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

}  // namespace
}  // namespace brellix::runtime
