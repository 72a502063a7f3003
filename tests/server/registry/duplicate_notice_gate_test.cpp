// How often a user is told of logins tried with their name: once per source
// address in every 10 seconds, the rest counted in one line per pair.
#include "registry/duplicate_notice_gate.h"
#include "testkit/peer_addresses.h"
#include "server/registry/duplicate_notice_gate_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::registry {
namespace {

using namespace std::chrono_literals;

PeerAddress address(std::string_view text) {
  auto parsed = brellix::testing::registry_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PeerAddress{});
}

TEST(DuplicateNoticeGate, OncePerUserAndSourceInEachInterval) {
  DuplicateNoticeGate gate;
  const runtime::SteadyTime start{};
  struct Case {
    std::string_view user;
    std::string_view source;
    std::chrono::milliseconds at;
    bool told;
  };
  const Case cases[] = {
      {"carol", "192.0.2.7", 0ms, true},
      {"carol", "192.0.2.7", 1ms, false},
      {"carol", "::ffff:192.0.2.7", 2ms, false},  // the same IPv4 source
      {"carol", "192.0.2.8", 3ms, true},
      {"dave", "192.0.2.7", 4ms, true},
      {"carol", "2001:db8:1:2::7", 5ms, true},
      {"carol", "2001:db8:1:2:ffff::1", 6ms, false},  // the same /64
      {"carol", "2001:db8:1:3::7", 7ms, true},
      {"carol", "192.0.2.7", 9'999ms, false},
      {"carol", "192.0.2.7", 10'000ms, true},
      {"carol", "192.0.2.7", 10'001ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.admit(c.user, address(c.source), start + c.at), c.told)
        << c.user << " " << c.source << " at " << c.at.count();
  }
  EXPECT_EQ(DuplicateNoticeGateTesting::held(gate), 5u);
}

TEST(DuplicateNoticeGate, AUserIsToldAtMostFourTimesAnIntervalOverAllSources) {
  DuplicateNoticeGate gate;
  const runtime::SteadyTime start{};
  int told = 0;
  for (int i = 1; i <= 50; ++i) {
    if (gate.admit("carol", address("198.51.100." + std::to_string(i)), start + 1ms * i)) ++told;
  }
  EXPECT_EQ(told, 4);
  EXPECT_EQ(DuplicateNoticeGateTesting::held(gate), 46u);
  // Another user is told as before; carol again once her interval is over.
  EXPECT_TRUE(gate.admit("dave", address("198.51.100.60"), start + 100ms));
  EXPECT_FALSE(gate.admit("carol", address("198.51.100.61"), start + 9'999ms));
  EXPECT_TRUE(gate.admit("carol", address("198.51.100.62"), start + 10'001ms));
}

TEST(DuplicateNoticeGate, TheHeldNoticesOfAPairAreCountedInOneLine) {
  DuplicateNoticeGate gate;
  const runtime::SteadyTime start{};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gate.admit("carol", address("192.0.2.7"), start));
  for (int i = 0; i < 747; ++i) EXPECT_FALSE(gate.admit("carol", address("192.0.2.7"), start + 1ms * i));
  EXPECT_TRUE(gate.admit("dave", address("2001:db8:1:2::7"), start + 1s));
  EXPECT_FALSE(gate.admit("dave", address("2001:db8:1:2::8"), start + 2s));
  const std::string during = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(during.find("BRELLIX_DUPLICATE_LOGIN_NOTICES_HELD"), std::string::npos) << during;

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gate.admit("erin", address("192.0.2.9"), start + 12s));
  const std::string after = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(after.find("BRELLIX_DUPLICATE_LOGIN_NOTICES_HELD user=carol address=192.0.2.7 held=747\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("BRELLIX_DUPLICATE_LOGIN_NOTICES_HELD user=dave address=2001:db8:1:2::/64 held=1\n"),
            std::string::npos)
      << after;
  // The pair's next notice goes out; nothing more is told of its count.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gate.admit("carol", address("192.0.2.7"), start + 12s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("held="), std::string::npos);
}

TEST(DuplicateNoticeGate, BeyondItsCapacityTheOldestPairIsLetGo) {
  DuplicateNoticeGate gate(2);
  const runtime::SteadyTime start{};
  EXPECT_TRUE(gate.admit("a", address("192.0.2.1"), start));
  EXPECT_TRUE(gate.admit("b", address("192.0.2.1"), start + 1ms));
  EXPECT_FALSE(gate.admit("a", address("192.0.2.1"), start + 2ms));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gate.admit("c", address("192.0.2.1"), start + 3ms));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("user=a address=192.0.2.1 held=1"), std::string::npos);
  // "b" is still within its interval; "a" was let go and is told again.
  EXPECT_FALSE(gate.admit("b", address("192.0.2.1"), start + 4ms));
  EXPECT_TRUE(gate.admit("a", address("192.0.2.1"), start + 5ms));
}

}  // namespace
}  // namespace brellix::registry
