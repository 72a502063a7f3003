// The administrator login attempt limiter: the window, clearing, the full
// table and a poisoned lock.
#include "effects/login_limiter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brellix::effects {
namespace {

using namespace std::chrono_literals;

// A monotonic instant long after the clock's start.
const runtime::SteadyTime kStart = runtime::SteadyTime{} + 10'000s;

TEST(AdminLoginLimiter, ThreeAttemptsPerWindowFromTheLastAdmittedOne) {
  AdminLoginAttempts attempts;
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart), LoginAdmission::Admitted);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 10s), LoginAdmission::Admitted);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 20s), LoginAdmission::Admitted);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 30s), LoginAdmission::Refused);
  // Another key has its own count.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.8", kStart + 30s), LoginAdmission::Admitted);
  // A refusal does not move the window: 300 s after the last admitted one
  // (at +20 s) the record is purged.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 319s), LoginAdmission::Refused);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 320s), LoginAdmission::Admitted);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "198.51.100.7", kStart + 321s), LoginAdmission::Admitted);
}

TEST(AdminLoginLimiter, ClearingAfterSuccessStartsAgain) {
  AdminLoginAttempts attempts;
  for (int i = 0; i < 3; ++i) admit_admin_login_attempt(attempts, "admin", kStart);
  EXPECT_EQ(admit_admin_login_attempt(attempts, "admin", kStart), LoginAdmission::Refused);
  EXPECT_FALSE(clear_admin_login_attempts(attempts, "admin"));
  EXPECT_EQ(admit_admin_login_attempt(attempts, "admin", kStart + 1s), LoginAdmission::Admitted);
  auto table = attempts.table().lock();
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)->at("admin").count, 1u);
}

TEST(AdminLoginLimiter, YoungMonotonicClockIsNoError) {
  AdminLoginAttempts attempts;
  EXPECT_EQ(admit_admin_login_attempt(attempts, "k", runtime::SteadyTime{} + 5s), LoginAdmission::Admitted);
}

TEST(AdminLoginLimiter, FullTableForgetsItsOldestRecord) {
  AdminLoginAttempts attempts;
  for (std::size_t i = 0; i < kAdminLoginKeys; ++i) {
    ASSERT_EQ(admit_admin_login_attempt(attempts, "spray-" + std::to_string(i), kStart + std::chrono::milliseconds(i)),
              LoginAdmission::Admitted);
  }
  // A known key under three attempts is still admitted.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "spray-5", kStart + 2s), LoginAdmission::Admitted);
  // A new key is admitted too; the oldest record (spray-0) makes room.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "admin", kStart + 2s), LoginAdmission::Admitted);
  auto table = attempts.table().lock();
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)->size(), kAdminLoginKeys);
  EXPECT_FALSE((*table)->contains("spray-0"));
  EXPECT_TRUE((*table)->contains("spray-1"));
  EXPECT_TRUE((*table)->contains("admin"));
}

TEST(AdminLoginLimiter, PoisonedLockIsUnavailable) {
  AdminLoginAttempts attempts;
  try {
    auto guard = attempts.table().lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(admit_admin_login_attempt(attempts, "k", kStart), LoginAdmission::Unavailable);
  EXPECT_TRUE(clear_admin_login_attempts(attempts, "k"));
}

TEST(AdminLoginLimiter, ConcurrentAttemptsCountEachOnce) {
  AdminLoginAttempts attempts;
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (admit_admin_login_attempt(attempts, "shared", kStart) == LoginAdmission::Admitted) ++admitted;
        admit_admin_login_attempt(attempts, "own-" + std::to_string(i), kStart);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 3);
}

}  // namespace
}  // namespace brellix::effects
