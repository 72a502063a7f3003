// The administrator login attempt limiter: the window, clearing, the full
// table and a poisoned lock.
#include "features/administration/login_limiter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brellix::features {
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

TEST(AdminLoginLimiter, AFullTableRefusesNewKeysAndKeepsEveryThrottle) {
  AdminLoginAttempts attempts;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admit_admin_login_attempt(attempts, "victim", kStart), LoginAdmission::Admitted);
  ASSERT_EQ(admit_admin_login_attempt(attempts, "victim", kStart), LoginAdmission::Refused);
  for (std::size_t i = 1; i < kAdminLoginKeys; ++i) {
    ASSERT_EQ(admit_admin_login_attempt(attempts, "spray-" + std::to_string(i), kStart + std::chrono::milliseconds(i)),
              LoginAdmission::Admitted);
  }
  // Full: a known key under three attempts is still admitted, a new key is
  // refused, and the oldest record, the throttled one, is not forgotten.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "spray-5", kStart + 2s), LoginAdmission::Admitted);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(admit_admin_login_attempt(attempts, "new-" + std::to_string(i), kStart + 2s), LoginAdmission::Refused);
  }
  EXPECT_EQ(admit_admin_login_attempt(attempts, "victim", kStart + 3s), LoginAdmission::Refused);
  {
    auto table = attempts.table().lock();
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)->size(), kAdminLoginKeys);
    EXPECT_EQ((*table)->at("victim").count, 3u);
  }
  // Once the window has passed the table has room again.
  EXPECT_EQ(admit_admin_login_attempt(attempts, "new-0", kStart + 302s), LoginAdmission::Admitted);
}

TEST(AdminLoginLimiter, FailuresOverEveryKeySetAPaceOfOneTurnEveryTwoSeconds) {
  AdminLoginAttempts attempts;
  // One failure a second, each from a key of its own, none waiting.
  for (std::size_t i = 0; i < kAdminLoginFailures; ++i) {
    const auto at = kStart + std::chrono::seconds(i);
    const auto turn = take_admin_login_turn(attempts, at);
    ASSERT_EQ(turn.wait, 0ns) << i;
    ASSERT_FALSE(turn.busy);
    ASSERT_EQ(admit_admin_login_attempt(attempts, "guess-" + std::to_string(i), at), LoginAdmission::Admitted);
    ASSERT_FALSE(note_admin_login_failure(attempts, at));
  }
  // From now on turns come two seconds apart, for every key; one more than
  // 30 seconds away is not queued.
  const auto full = kStart + std::chrono::seconds(kAdminLoginFailures);
  for (int i = 0; i <= 15; ++i) {
    const auto turn = take_admin_login_turn(attempts, full);
    EXPECT_EQ(turn.wait, std::chrono::seconds(2 * i)) << i;
    EXPECT_FALSE(turn.busy) << i;
  }
  const auto busy = take_admin_login_turn(attempts, full);
  EXPECT_TRUE(busy.busy);
  EXPECT_EQ(busy.wait, 32s);
  // A turn told to come back took none: the next still waits 32 seconds.
  EXPECT_EQ(take_admin_login_turn(attempts, full).wait, 32s);
  // Once the minute has passed for every failure, nothing waits.
  const auto later = take_admin_login_turn(attempts, kStart + 121s);
  EXPECT_EQ(later.wait, 0ns);
  EXPECT_FALSE(later.busy);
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
}  // namespace brellix::features
