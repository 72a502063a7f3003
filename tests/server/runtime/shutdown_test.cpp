#include "runtime/shutdown.h"

#include <gtest/gtest.h>

#include <csignal>

#include "run_task.h"
#include "testkit/manual_control_signals.h"

namespace brellix::runtime {
namespace {

TEST(ShutdownSignal, RaisedOnceByAControlSignal) {
  ShutdownSignal shutdown;
  auto observer = shutdown.subscribe();
  brellix::testing::ManualControlSignals signals;
  signals.deliver();  // before start: nobody listens yet
  EXPECT_FALSE(shutdown.subscribe().borrow());

  raise_on_control_signal(signals, shutdown);
  signals.deliver();
  EXPECT_TRUE(shutdown.subscribe().borrow());
  EXPECT_EQ(observer.has_changed().value(), true);
  EXPECT_TRUE(observer.borrow_and_update());

  signals.deliver();  // true stays true and wakes nobody
  shutdown.raise();
  EXPECT_EQ(observer.has_changed().value(), false);
}

// A task watching the signal sees it when a real SIGTERM reaches the process.
TEST(ShutdownSignal, RealSigtermRaisesIt) {
  Scheduler scheduler(testing::workers(1));
  ShutdownSignal shutdown;
  auto waiter = testing::start_task(scheduler, [](WatchReceiver<bool> observer) -> Awaitable<bool> {
    while (!observer.borrow_and_update()) {
      if (!(co_await observer.changed())) co_return false;
    }
    co_return true;
  }(shutdown.subscribe()));
  {
    SystemControlSignals signals(scheduler.executor());
    raise_on_control_signal(signals, shutdown);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(testing::finish(waiter), true);
  }
  EXPECT_TRUE(shutdown.subscribe().borrow());
}

}  // namespace
}  // namespace brellix::runtime
