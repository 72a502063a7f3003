#include "runtime/bulk_turn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "run_task.h"

#include <memory>
#include <string>
#include <vector>

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;

using Log = std::shared_ptr<std::vector<std::string>>;

Awaitable<void> bulk_work(asio::any_io_executor executor, Log log, std::string name) {
  co_await bulk_turn(executor);
  log->push_back(name);
}

// Ordinary work that stays ready: it queues itself again `left` times.
void tick(asio::io_context& context, Log log, int left) {
  log->push_back("t");
  if (left > 0) asio::post(context, [&context, log, left] { tick(context, log, left - 1); });
}

TEST(BulkTurn, WaitersGoOnOnePerPassInArrivalOrderAndAfterWhatIsReady) {
  asio::io_context context(1);
  auto log = std::make_shared<std::vector<std::string>>();
  asio::post(context, [&context, log] { tick(context, log, 20); });
  for (const char* name : {"b1", "b2", "b3", "b4"}) {
    asio::co_spawn(context, bulk_work(context.get_executor(), log, name), asio::detached);
  }
  context.run();

  std::vector<std::string> bulk;
  for (std::size_t i = 0; i < log->size(); ++i) {
    if ((*log)[i] == "t") continue;
    bulk.push_back((*log)[i]);
    ASSERT_GT(i, 0u);
    EXPECT_EQ((*log)[i - 1], "t") << "two bulk turns came together at " << i;
  }
  EXPECT_EQ(bulk, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ((*log)[0], "t") << "ready work runs before the first bulk turn";
}

TEST(BulkTurn, ALoneWaiterGoesOnAndTheLaneServesLaterWaiters) {
  asio::io_context context(1);
  auto log = std::make_shared<std::vector<std::string>>();
  asio::co_spawn(context, bulk_work(context.get_executor(), log, "first"), asio::detached);
  context.run();
  ASSERT_EQ(*log, std::vector<std::string>{"first"});
  // The lane is idle again: a new waiter gets a pass of its own.
  context.restart();
  asio::co_spawn(context, bulk_work(context.get_executor(), log, "second"), asio::detached);
  context.run();
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
}

TEST(BulkTurn, WaitersLeftWhenTheContextEndsAreReleased) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    asio::io_context context(1);
    for (const char* name : {"a", "b", "c"}) {
      asio::co_spawn(context, bulk_work(context.get_executor(), log, name), asio::detached);
    }
    context.run_one();  // starts the first waiter only
  }
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(log.use_count(), 1) << "a waiting coroutine's frame outlived its context";
}

Awaitable<int> many_turns(int count) {
  auto executor = co_await boost::asio::this_coro::executor;
  int done = 0;
  for (int i = 0; i < count; ++i) {
    co_await bulk_turn(executor);
    ++done;
  }
  co_return done;
}
// A session's task on the scheduler (a strand over its workers) takes turn
// after turn, each entered from the turn before.
TEST(BulkTurn, ATaskOnTheSchedulerTakesManyTurnsInARow) {
  Scheduler scheduler(testing::workers(2));
  auto future = testing::start_task(scheduler, many_turns(10000));
  auto done = testing::finish(future);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 10000);
}
}  // namespace
}  // namespace brellix::runtime
