#include "platform/heap.h"
#include "testkit/wait.h"
#include "server/platform/heap_testing.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brellix::platform {
namespace {

// The bytes the heap holds in separately mapped blocks.
std::size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

// An Argon2-sized work area allocated and freed again and again is mapped
// apart every time, so its pages go back to the system at each free instead
// of staying in the arena of the thread that used it last.
TEST(HeapTest, LargeBlocksStayMappedAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
  ASSERT_TRUE(return_large_blocks_to_system());
  constexpr std::size_t kWorkArea = 19 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = mapped_bytes();
    auto* block = static_cast<unsigned char*>(std::malloc(kWorkArea));
    ASSERT_NE(block, nullptr);
    std::memset(block, round + 1, kWorkArea);
    EXPECT_GE(mapped_bytes(), before + kWorkArea) << "round " << round;
    std::free(block);
    EXPECT_LT(mapped_bytes(), before + kWorkArea) << "round " << round;
  }
}

// Blocks that stay between freed ones, as a session's stay between the
// temporaries of its login: the freed runs lie in the middle of the arena,
// where only a trim gives their pages back. Returns the blocks kept.
std::vector<void*> fragment_heap(int blocks_made) {
  std::vector<void*> blocks;
  blocks.reserve(static_cast<std::size_t>(blocks_made));
  for (int i = 0; i < blocks_made; ++i) {
    blocks.push_back(std::malloc(200));
    std::memset(blocks.back(), 1, 200);
  }
  std::vector<void*> kept;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 64 == 63) kept.push_back(blocks[i]);
    else std::free(blocks[i]);
  }
  return kept;
}

TEST(HeapTest, SettlingReturnsFreeHeapPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
  ASSERT_TRUE(return_large_blocks_to_system());
  const auto kept = fragment_heap(20000);
  EXPECT_TRUE(settle_after_start());
  for (void* block : kept) std::free(block);
}

long resident_anonymous_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

TEST(HeapTest, TrimmerGivesFreedPagesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
  ASSERT_TRUE(return_large_blocks_to_system());
  const auto kept = fragment_heap(40000);
  const long before = resident_anonymous_kb();
  std::atomic<int> quiet_calls{0};
  {
    // Any share of a processor counts as quiet here.
    HeapTrimmer trimmer(std::chrono::milliseconds(10), 1e9, [&quiet_calls] { ++quiet_calls; });
    // The trimmer looks on its own real-time interval (10 ms) and judges
    // quiet by the process's real processor time; no clock stands in for
    // either, so the test waits for its looks.
    EXPECT_TRUE(brellix::testing::wait_until([&] { return HeapTrimmerTesting::trims(trimmer) >= 2; }));
  }
  EXPECT_GE(quiet_calls.load(), 2) << "the quiet work runs with each trim";
  // About 8 MB were freed in runs of 13 KB, most of it whole pages.
  EXPECT_LT(resident_anonymous_kb(), before - 3072);
  for (void* block : kept) std::free(block);
}

// A process that used any processor time in the interval is busy when the
// quiet share is none: the trimmer looks and leaves the heap alone, and the
// work of every interval still runs.
TEST(HeapTest, TrimmerLeavesABusyProcessAlone) {
  std::atomic<int> quiet_calls{0};
  std::atomic<int> tick_calls{0};
  HeapTrimmer trimmer(std::chrono::milliseconds(10), 0.0, [&quiet_calls] { ++quiet_calls; },
                      [&tick_calls] { ++tick_calls; });
  EXPECT_TRUE(brellix::testing::wait_until([&] { return HeapTrimmerTesting::ticks(trimmer) >= 3; }));
  EXPECT_EQ(HeapTrimmerTesting::trims(trimmer), 0u);
  EXPECT_EQ(quiet_calls.load(), 0);
  EXPECT_GE(tick_calls.load(), 3);
}

TEST(HeapTest, TrimmerStopsWithoutWaitingForItsInterval) {
  const auto start = std::chrono::steady_clock::now();
  { HeapTrimmer trimmer(std::chrono::hours(1), 0.25); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brellix::platform
