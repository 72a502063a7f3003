// The back-off of wrong link password proofs: it grows for the claimed name
// across addresses and for the address across names, up to its cap; a good
// proof or ten quiet minutes start it again; the event line comes at most
// once a minute and counts the wrong answers since the last one.
#include "links/supervision/link_proof_throttle.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "testkit/manual_clock.h"

namespace brellix::links {
namespace {

using namespace std::chrono_literals;

class LinkProofThrottleTest : public ::testing::Test {
 protected:
  runtime::SteadyTime now() const { return clock_.now(); }

  brellix::testing::ManualClock clock_;
  LinkProofThrottle throttle_;
};

TEST_F(LinkProofThrottleTest, TheNamesBackOffGrowsAcrossAddressesUpToItsCap) {
  EXPECT_EQ(throttle_.delay("10.0.0.1", "beta.test", now()), 0ns);
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 16s, 16s};
  int address = 0;
  for (auto wait : expected) {
    const std::string from = "10.0.0." + std::to_string(++address);
    (void)throttle_.record_failure(from, "beta.test", now());
    // Another address claiming the same name (in other letter case) waits.
    EXPECT_EQ(throttle_.delay("10.9.9.9", "BETA.test", now()), wait) << address;
    clock_.advance(wait);
    EXPECT_EQ(throttle_.delay("10.9.9.9", "beta.test", now()), 0ns) << address;
  }
  // Another name is not held back by this name's wrong answers.
  EXPECT_EQ(throttle_.delay("10.9.9.9", "gamma.test", now()), 0ns);
}

TEST_F(LinkProofThrottleTest, TheAddresssBackOffGrowsAcrossNames) {
  (void)throttle_.record_failure("10.0.0.1", "beta.test", now());
  (void)throttle_.record_failure("10.0.0.1", "gamma.test", now());
  (void)throttle_.record_failure("10.0.0.1", "delta.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.1", "epsilon.test", now()), 4s);
  EXPECT_EQ(throttle_.delay("10.0.0.2", "epsilon.test", now()), 0ns);
  // Each name the address claimed holds back other addresses too.
  EXPECT_EQ(throttle_.delay("10.0.0.2", "beta.test", now()), 1s);
}

TEST_F(LinkProofThrottleTest, AGoodProofOrTenQuietMinutesStartAgain) {
  for (int i = 0; i < 4; ++i) (void)throttle_.record_failure("10.0.0.1", "beta.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.1", "beta.test", now()), 8s);
  throttle_.record_success("10.0.0.1", "Beta.Test");
  EXPECT_EQ(throttle_.delay("10.0.0.1", "beta.test", now()), 0ns);
  (void)throttle_.record_failure("10.0.0.1", "beta.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.1", "beta.test", now()), 1s);

  for (int i = 0; i < 3; ++i) (void)throttle_.record_failure("10.0.0.2", "gamma.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.2", "gamma.test", now()), 4s);
  clock_.advance(9min);
  (void)throttle_.record_failure("10.0.0.2", "gamma.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.2", "gamma.test", now()), 8s);
  clock_.advance(10min);
  (void)throttle_.record_failure("10.0.0.2", "gamma.test", now());
  EXPECT_EQ(throttle_.delay("10.0.0.2", "gamma.test", now()), 1s);
}

TEST_F(LinkProofThrottleTest, TheCapIsTheLesserOfTheGivenOneAndSixteenSeconds) {
  LinkProofThrottle short_cap(3s);
  for (auto wait : {1s, 2s, 3s, 3s}) {
    (void)short_cap.record_failure("10.0.0.1", "beta.test", now());
    EXPECT_EQ(short_cap.delay("10.0.0.1", "beta.test", now()), wait);
  }
  LinkProofThrottle long_cap(10min);
  for (int i = 0; i < 10; ++i) (void)long_cap.record_failure("10.0.0.1", "beta.test", now());
  EXPECT_EQ(long_cap.delay("10.0.0.1", "beta.test", now()), 16s);
}

TEST_F(LinkProofThrottleTest, OneEventLineAMinuteCountingTheWrongAnswersSinceTheLast) {
  auto first = throttle_.record_failure("10.0.0.1", "Beta.Test", now());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "BRELLIX_SERVER_LINK_THROTTLED host=beta.test ip=10.0.0.1 failures=1 backoff_ms=1000 wrong_answers=1 refused=0");
  int lines = 0;
  for (int i = 0; i < 99; ++i) {
    clock_.advance(590ms);
    if (throttle_.record_failure("10.0.1." + std::to_string(i), "beta.test", now())) ++lines;
  }
  EXPECT_EQ(lines, 0);
  clock_.advance(60s);
  auto next = throttle_.record_failure("10.0.0.1", "beta.test", now());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ends_with(" wrong_answers=100 refused=0")) << *next;
}

}  // namespace
}  // namespace brellix::links
