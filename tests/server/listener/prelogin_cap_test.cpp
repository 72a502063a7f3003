// The cap on connections not yet logged in, per source address: which
// addresses share a source, the limit in force, the slot given back at login
// or close, and the refusals reported at most once a minute.
#include "listener/prelogin_cap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace brellix::listener {
namespace {

using session_command::PeerAddress;
using namespace std::chrono_literals;

PeerAddress peer(std::string_view text, std::uint16_t port = 4000) {
  auto parsed = PeerAddress::parse_ip(text, port);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PeerAddress{});
}

std::shared_ptr<PreloginCap> cap_with_limit(std::uint64_t limit) {
  return std::make_shared<PreloginCap>([limit] { return limit; });
}

const runtime::SteadyTime kStart{};

TEST(PreloginCap, AddressesOfOneSourceShareTheCap) {
  struct Case {
    std::string_view first;
    std::string_view second;
    bool same_source;
    std::string_view text;  // the first address as the event line names it
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true, "192.0.2.7"},
      {"192.0.2.7", "192.0.2.8", false, "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7", true, "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, "2001:db8:1:2::/64"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    auto cap = cap_with_limit(1);
    auto first = cap->try_take(peer(c.first, 1000), kStart);
    ASSERT_TRUE(first) << c.first;
    auto second = cap->try_take(peer(c.second, 2000), kStart);
    EXPECT_EQ(second == nullptr, c.same_source) << c.first << " then " << c.second;
    EXPECT_EQ(PreloginCap::source_text(peer(c.first)), c.text);
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST(PreloginCap, TheSetLimitElseSixteen) {
  std::atomic<std::uint64_t> configured{0};
  auto cap = std::make_shared<PreloginCap>([&configured] { return configured.load(); });
  const PeerAddress client = peer("198.51.100.4");
  std::vector<std::shared_ptr<PreloginSlot>> held;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 16; ++i) {
    held.push_back(cap->try_take(client, kStart));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(cap->try_take(client, kStart)) << "no limit set: 16";
  // A limit saved later applies to the next connection.
  configured = 3;
  held.resize(3);
  EXPECT_EQ(cap->held(client), 3u);
  EXPECT_FALSE(cap->try_take(client, kStart));
  held.pop_back();
  EXPECT_TRUE(cap->try_take(client, kStart));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cap->refused(), 2u);
}

TEST(PreloginCap, ASlotGoesBackOnceAtLoginOrClose) {
  auto cap = cap_with_limit(2);
  const PeerAddress client = peer("203.0.113.9");
  auto logs_in = cap->try_take(client, kStart);
  auto stays = cap->try_take(client, kStart);
  ASSERT_TRUE(logs_in && stays);
  logs_in->release();
  logs_in->release();  // once only: the other connection keeps its place
  EXPECT_EQ(cap->held(client), 1u);
  logs_in.reset();
  EXPECT_EQ(cap->held(client), 1u);
  stays.reset();  // the connection closed before logging in
  EXPECT_EQ(cap->held(client), 0u);
}

TEST(PreloginCap, RefusalsAreReportedAtMostOnceAMinute) {
  auto cap = cap_with_limit(1);
  const PeerAddress client = peer("192.0.2.50");
  auto slot = cap->try_take(client, kStart);
  ASSERT_TRUE(slot);
  ::testing::internal::CaptureStderr();
  for (auto at : {0s, 10s, 30s, 59s}) EXPECT_FALSE(cap->try_take(client, kStart + at));
  EXPECT_FALSE(cap->try_take(client, kStart + 61s));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_PRELOGIN_CAP_REACHED address=192.0.2.50 refused=1\n"
            "BRELLIX_PRELOGIN_CAP_REACHED address=192.0.2.50 refused=4\n");
  EXPECT_EQ(cap->refused(), 5u);
}

}  // namespace
}  // namespace brellix::listener
