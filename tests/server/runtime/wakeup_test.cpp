#include "runtime/wakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brellix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, APlainThreadTakesOneNotificationForSeveral) {
  Wakeup wakeup;
  wakeup.notify();
  wakeup.notify();
  EXPECT_TRUE(wakeup.wait_for(0ns));
  EXPECT_FALSE(wakeup.pending());
  EXPECT_FALSE(wakeup.wait_for(1ms)) << "two notifications before the wait count as one";
}

TEST(Wakeup, ANotificationFromAnotherThreadEndsAWaitingThreadsWait) {
  Wakeup wakeup;
  std::jthread notifier([copy = wakeup] {
    // Real time on purpose: the notification must come while the other
    // thread already waits (5 ms), the race that the case is about.
    std::this_thread::sleep_for(5ms);
    copy.notify();
  });
  wakeup.wait();
  EXPECT_FALSE(wakeup.pending());
}

TEST(Wakeup, ThreadsAndTasksTakeTheSameNotification) {
  Wakeup wakeup;
  auto source = wakeup.source();
  wakeup.notify();
  EXPECT_TRUE(wakeup.wait_for(0ns));
  EXPECT_FALSE(source.try_take().has_value()) << "taken by the thread, not again by the task";
  wakeup.notify();
  EXPECT_TRUE(source.try_take().has_value());
  EXPECT_FALSE(wakeup.wait_for(0ns));
}

}  // namespace
}  // namespace brellix::runtime
