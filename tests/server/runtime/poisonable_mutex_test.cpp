#include "runtime/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace brellix::runtime {
namespace {

TEST(PoisonableMutex, ACriticalSectionEndingByExceptionPoisonsIt) {
  PoisonableMutex<std::map<std::string, int>> registry;
  {
    auto guard = registry.lock();
    ASSERT_TRUE(guard.has_value());
    (**guard)["alice"] = 1;
  }
  EXPECT_FALSE(registry.is_poisoned());

  try {
    auto guard = registry.lock();
    (**guard)["bob"] = 2;
    throw std::runtime_error("half-done change");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(registry.is_poisoned());
  auto refused = registry.lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error()), "lock is poisoned");

  // A reader that can live with a half-changed value still gets it.
  EXPECT_EQ(registry.lock_ignoring_poison()->size(), 2u);
}

// A guard taken while an exception is already in flight (in a destructor
// during unwinding) and released normally does not poison.
TEST(PoisonableMutex, LockingDuringAnotherUnwindDoesNotPoison) {
  PoisonableMutex<int> counter(0);
  struct Cleanup {
    PoisonableMutex<int>& counter;
    ~Cleanup() {
      auto guard = counter.lock();
      if (guard) ++**guard;
    }
  };
  try {
    Cleanup cleanup{counter};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto guard = counter.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 1);
}

TEST(PoisonableSharedMutex, OnlyAFailedWriterPoisons) {
  PoisonableSharedMutex<std::string> packs(std::string("ja-JP"));
  try {
    auto reader = packs.read();
    ASSERT_TRUE(reader.has_value());
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(packs.read().has_value());

  try {
    auto writer = packs.write();
    **writer = "en";
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(packs.read().has_value());
  EXPECT_FALSE(packs.write().has_value());
  EXPECT_EQ(*packs.read_ignoring_poison(), "en");
}

}  // namespace
}  // namespace brellix::runtime
