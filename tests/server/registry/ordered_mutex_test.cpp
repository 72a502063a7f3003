#include "registry/ordered_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testkit/released_threads.h"

namespace brellix::registry {
namespace {

using Counted = OrderedMutex<std::uint64_t, LockRank::Registry>;

// Many takers at once, some holding the lock longer than a taker retries:
// every increment made under the guard survives, whether its taker got the
// lock while retrying or after sleeping on it.
TEST(OrderedMutexTest, ContendedTakersExcludeEachOther) {
  Counted counter;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  testing::run_released_together(kThreads, [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      auto guard = counter.lock();
      ASSERT_TRUE(guard.has_value());
      const std::uint64_t seen = **guard;
      // Now and then a long hold, so that waiters give up retrying. Real time
      // on purpose: the hold is the case (300 us).
      if ((round + t) % 2000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      **guard = seen + 1;
    }
  });
  auto guard = counter.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, static_cast<std::uint64_t>(kThreads) * kRounds);
}

// A taker that finds the lock held far longer than it retries waits for
// the release: it never comes back early without the lock.
TEST(OrderedMutexTest, ATakerWaitsForALongHoldToEnd) {
  Counted counter;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto guard = counter.lock();
    ASSERT_TRUE(guard.has_value());
    held.store(true, std::memory_order_release);
    // Real time on purpose: the hold that the other thread must wait out is
    // the case (30 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    **guard = 1;
    released.store(true, std::memory_order_release);
  });
  while (!held.load(std::memory_order_acquire)) std::this_thread::yield();
  auto guard = counter.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(released.load(std::memory_order_acquire));
  EXPECT_EQ(**guard, 1u);
  guard->release();
  holder.join();
}

}  // namespace
}  // namespace brellix::registry
