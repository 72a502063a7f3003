#include "runtime/counted_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace brellix::runtime {
namespace {

// Counts its own destructions, so that a test sees when the last holder let
// it go and that it was let go once.
struct Tracked {
  explicit Tracked(std::atomic<int>* ended) : ended(ended) {}
  ~Tracked() { ended->fetch_add(1); }
  std::atomic<int>* ended;
  mutable std::atomic<std::uint32_t> references{0};
};

TEST(CountedRef, TheObjectGoesWithItsLastHolderWhicheverWayItsHoldersChange) {
  std::atomic<int> ended{0};
  auto first = CountedRef<const Tracked>::make(&ended);
  auto copy = first;
  CountedRef<const Tracked> moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(moved, copy);
  moved.reset();
  EXPECT_EQ(ended.load(), 0) << "a copy still holds it";

  // Assigning over the last holder lets the old object go, once.
  std::atomic<int> ended_other{0};
  copy = CountedRef<const Tracked>::make(&ended_other);
  EXPECT_EQ(ended.load(), 1);
  auto& self = copy;
  copy = self;
  EXPECT_EQ(ended_other.load(), 0) << "assigning a holder to itself keeps the object";
  copy = nullptr;
  EXPECT_EQ(ended_other.load(), 1);
}

TEST(CountedRef, HoldersOnManyThreadsLetTheObjectGoExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ended{0};
    auto shared = CountedRef<const Tracked>::make(&ended);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([held = shared] {
        for (int i = 0; i < kRounds; ++i) {
          auto copy = held;
          auto again = std::move(copy);
          EXPECT_TRUE(again);
        }
      });
    }
    shared.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ended.load(), 1);
  }
}

}  // namespace
}  // namespace brellix::runtime
