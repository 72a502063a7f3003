#include "registry/shared_ordered_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/sanitizer.h"

namespace brellix::registry {
namespace {

using Lock = SharedOrderedMutex<int, LockRank::Registry>;
using namespace std::chrono_literals;

constexpr auto kBlockedFor = 200ms * testing::kSanitizerSlowdown;
constexpr auto kGiveUpAfter = 10s * testing::kSanitizerSlowdown;

TEST(SharedOrderedMutex, ReadersHoldTheLockSideBySide) {
  Lock lock;
  auto first = lock.lock_shared();
  ASSERT_TRUE(first);
  // A second reader on another thread gets in while the first still holds it.
  auto second = std::async(std::launch::async, [&] {
    auto guard = lock.lock_shared();
    return guard ? **guard : -1;
  });
  ASSERT_EQ(second.wait_for(kGiveUpAfter), std::future_status::ready);
  EXPECT_EQ(second.get(), 0);
}

TEST(SharedOrderedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  Lock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(who));
  };

  auto reader = lock.lock_shared();
  ASSERT_TRUE(reader);
  auto writer = std::async(std::launch::async, [&] {
    auto guard = lock.lock();
    if (!guard) return;
    **guard = 7;
    note("writer");
  });
  ASSERT_EQ(writer.wait_for(kBlockedFor), std::future_status::timeout) << "the writer must wait for the reader";
  auto late_reader = std::async(std::launch::async, [&] {
    auto guard = lock.lock_shared();
    if (!guard) return -1;
    note("late reader");
    return **guard;
  });
  EXPECT_EQ(late_reader.wait_for(kBlockedFor), std::future_status::timeout)
      << "a reader arriving behind a waiting writer must wait too";
  reader->release();

  ASSERT_EQ(writer.wait_for(kGiveUpAfter), std::future_status::ready);
  ASSERT_EQ(late_reader.wait_for(kGiveUpAfter), std::future_status::ready);
  EXPECT_EQ(late_reader.get(), 7);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(SharedOrderedMutex, OnlyAWriterEndedByAnExceptionPoisonsTheLock) {
  Lock lock;
  try {
    auto guard = lock.lock_shared();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.lock());
  ASSERT_TRUE(lock.lock_shared());

  try {
    auto guard = lock.lock();
    **guard = 1;
    throw std::runtime_error("writer failed half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.lock());
  EXPECT_FALSE(lock.lock_shared());
}

}  // namespace
}  // namespace brellix::registry
