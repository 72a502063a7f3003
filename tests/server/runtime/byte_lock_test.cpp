#include "runtime/byte_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brellix::runtime {
namespace {

// Threads that contend for a few locks, some of them sharing a bucket of
// the waiter table, keep each lock's count exact and all come to the end:
// no unlock loses the wake of a sleeper.
TEST(ByteLock, ContendedLocksExcludeAndWakeEverySleeper) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  struct Guarded {
    ByteLock lock;
    std::uint64_t count = 0;
  };
  std::array<Guarded, 3> guarded;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&guarded, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto& chosen = guarded[static_cast<std::size_t>((t + round) % 3)];
        std::lock_guard hold(chosen.lock);
        ++chosen.count;
        if (round % 512 == 0) std::this_thread::yield();  // held across a yield now and then
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t total = 0;
  for (auto& entry : guarded) {
    total += entry.count;
    std::lock_guard free_again(entry.lock);  // left free: this does not wait
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace brellix::runtime
