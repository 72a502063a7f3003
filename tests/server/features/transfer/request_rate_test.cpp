// The request-rate limiter on the manual clock: windows, blocks and their
// end, exemption, the guild variant, and the entries that are let go.
#include "features/transfer/request_rate.h"
#include "testkit/manual_clock.h"
#include "server/features/transfer/request_rate_testing.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

using namespace std::chrono_literals;

class RequestRate : public ::testing::Test {
 protected:
  brellix::testing::ManualClock clock;
  TransferRequestLimiter limiter{clock};

  void configure(std::uint32_t count, std::uint8_t method = 1,
                 settings::TransferRequestBlockUnit unit = settings::TransferRequestBlockUnit::Minutes,
                 std::uint32_t duration = 5) {
    TransferRequestLimit limit;
    limit.enabled = true;
    limit.window_minutes = 10;
    limit.request_count = count;
    limit.block_duration = duration;
    limit.block_unit = unit;
    limit.method = method;
    limit.ban_minutes = 30;
    limiter.configure(limit);
  }
};

TEST_F(RequestRate, WindowThenBlockUntilItEnds) {
  configure(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.check_transfer_request_rate("Dan", false, true), RateVerdict{});
  const RateVerdict leech{2, 30};
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true), leech) << "the fourth starts the block";
  EXPECT_EQ(limiter.check_transfer_request_rate("DAN", false, false), leech) << "uncounted, still blocked";
  clock.advance(5min - 1s);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true), leech);
  clock.advance(1s);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true), RateVerdict{}) << "a fresh window";
  EXPECT_EQ(limiter.check_transfer_request_rate("other", false, true), RateVerdict{});
}

TEST_F(RequestRate, MethodsCountZeroAndUnits) {
  struct Case {
    std::uint8_t method;
    std::uint8_t verdict;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}, Case{7, 3}}) {
    TransferRequestLimiter own(clock);
    TransferRequestLimit limit;
    limit.enabled = true;
    limit.request_count = 0;
    limit.method = c.method;
    own.configure(limit);
    EXPECT_EQ(own.check_transfer_request_rate("dan", false, true).verdict, c.verdict) << int(c.method);
  }
  configure(0, 0, settings::TransferRequestBlockUnit::Days, 2);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 1);
  clock.advance(172800s - 1s);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, false).verdict, 1);
  clock.advance(1s);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, false).verdict, 0);
}

TEST_F(RequestRate, WindowRestartsAndExemption) {
  configure(2);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 0);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 0);
  clock.advance(10min);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 0) << "the count starts again";
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 0);
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limiter.check_transfer_request_rate("dan", true, true).verdict, 0) << "exempt during a block";
  }
}

TEST_F(RequestRate, DisabledRecordsNothingAndIdleEntriesGo) {
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true), RateVerdict{});
  EXPECT_EQ(TransferRequestLimiterTesting::tracked_users(limiter), 0u);
  configure(1);
  for (int i = 0; i < 100; ++i) limiter.check_transfer_request_rate("user" + std::to_string(i), false, true);
  limiter.check_transfer_request_rate("blocked", false, true);
  limiter.check_transfer_request_rate("blocked", false, true);
  EXPECT_EQ(TransferRequestLimiterTesting::tracked_users(limiter), 101u);
  clock.advance(10min);
  limiter.check_transfer_request_rate("late", false, true);
  EXPECT_EQ(TransferRequestLimiterTesting::tracked_users(limiter), 1u) << "idle windows are dropped, a finished block too";
}

TEST_F(RequestRate, GuildVariant) {
  configure(1);
  EXPECT_TRUE(limiter.allow_guild_transfer_request("peer-a", "Dan", true));
  EXPECT_FALSE(limiter.allow_guild_transfer_request("peer-a", "dan", true)) << "starts the block";
  EXPECT_FALSE(limiter.allow_guild_transfer_request("peer-a", "dan", false));
  EXPECT_TRUE(limiter.allow_guild_transfer_request("peer-b", "dan", true)) << "another peer, another key";
  EXPECT_EQ(limiter.check_transfer_request_rate("dan", false, true).verdict, 0) << "separate maps";
}

}  // namespace
}  // namespace brellix::features
