#include "settings/store/auth_revision_clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace brellix::settings {
namespace {

using persistence::AuthRevisionClock;
using persistence::PersistenceErrorKind;

TEST(AuthRevisionClock, TakingCarriesTheOddValueAndReleasingLeavesItEven) {
  AuthRevisionClock clock;
  {
    auto held = advance_auth_revision_clock(clock);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value(), 1u);
    held->release();
    held->release();  // a second release changes nothing
  }
  EXPECT_EQ(clock.value.load(), 2u);
  {
    auto held = advance_auth_revision_clock(clock);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value(), 3u);
  }  // dropped without release: still released
  EXPECT_EQ(clock.value.load(), 4u);
}

TEST(AuthRevisionClock, OddOrLastValuesAreExhausted) {
  for (std::uint64_t value : {std::uint64_t{1}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max() - 1}) {
    AuthRevisionClock clock;
    clock.value = value;
    auto held = advance_auth_revision_clock(clock);
    ASSERT_FALSE(held) << value;
    EXPECT_TRUE(held.error().is(PersistenceErrorKind::AuthRevisionClockExhausted));
    EXPECT_EQ(persistence::describe(held.error()), "administrator authentication revision clock is exhausted");
    EXPECT_EQ(clock.value.load(), value);
    EXPECT_TRUE(clock.mutex.try_lock()) << "the refusal must unlock";
    clock.mutex.unlock();
  }
}

TEST(AuthRevisionClock, HoldersOnManyThreadsAreSerialised) {
  AuthRevisionClock clock;
  int inside = 0;
  int most_inside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto held = advance_auth_revision_clock(clock);
        ASSERT_TRUE(held);
        ++inside;
        most_inside = std::max(most_inside, inside);
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(clock.value.load(), 1600u);
}

}  // namespace
}  // namespace brellix::settings
