// Force-enter deferral and deadlines, the membership gate, the connection
// limit test, the drop filter, statistics peaks and the "Server" line.
#include "features/channels/force_enter.h"

#include <gtest/gtest.h>

#include <thread>

#include "channels/channel_join.h"
#include "server/channels/channel_fixture.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/peer_addresses.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using channels::testing::TestMember;

const runtime::SteadyTime kNow = runtime::SteadyTime{} + 5000s;

registry::SessionKey key_of(std::uint8_t n) {
  registry::SessionKey key;
  key.session_id.bytes[0] = n;
  key.generation = 1;
  return key;
}

class ForceEnterTest : public testing::EffectsTest {
 protected:
  void set_force_enter(auto change) {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    change(**cell);
  }
  void join(TestMember& member, std::string_view channel) {
    (void)channels::register_channel_session(channels_, member.member.session_key);
    auto outcome = channels::join_channel(channels_, snapshot_, policy_,
                                          channels::JoinRequest{channel, &member.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<channels::JoinedChannel>(*outcome));
  }

  CommandRuntime runtime_ = delivered(builder());
  ForceEnterState state_;
  channels::ChannelContext channels_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  channels::RegisteredChannelSnapshot snapshot_;
  channels::ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
};

TEST_F(ForceEnterTest, DeferralWhileSettlingAndTake) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  // Not settling: the list comes back and nothing is stored.
  auto back = defer_while_force_enter(state_, a, {"#x"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::string>{"#x"});
  EXPECT_TRUE((*state_.deferred->lock())->empty());

  set_force_enter([](auto& s) { s.share_settle_secs = 30; });
  auto handle = start_force_enter_deadline(runtime_, state_, a, kNow);
  EXPECT_EQ(read_force_enter_deadline(*handle.deadlines, a), kNow + 30s);
  EXPECT_TRUE(is_session_in_force_enter_set(state_, a));
  EXPECT_FALSE(is_session_in_force_enter_set(state_, b));
  EXPECT_FALSE(defer_while_force_enter(state_, a, {"#one", "#two"}));
  EXPECT_FALSE(defer_while_force_enter(state_, a, {"#three"}));
  EXPECT_EQ(take_force_enter_deferred(state_, a), (std::vector<std::string>{"#one", "#two", "#three"}));
  EXPECT_FALSE(is_session_in_force_enter_set(state_, a));
  EXPECT_TRUE(take_force_enter_deferred(state_, b).empty());
  EXPECT_EQ(read_force_enter_deadline(*state_.deadlines, b), std::nullopt);
}

TEST_F(ForceEnterTest, DeadlinesMoveOnlyWhenPresentAndRestartReplaces) {
  const auto a = key_of(1);
  set_force_enter([](auto& s) { s.share_settle_secs = 10; });
  defer_force_enter_deadline(runtime_, state_, a, kNow);
  EXPECT_TRUE((*state_.deadlines->lock())->empty());
  start_force_enter_deadline(runtime_, state_, a, kNow);
  start_force_enter_deadline(runtime_, state_, a, kNow + 1s);
  EXPECT_EQ((*state_.deadlines->lock())->size(), 1u);
  defer_force_enter_deadline(runtime_, state_, a, kNow + 5s);
  EXPECT_EQ(read_force_enter_deadline(*state_.deadlines, a), kNow + 15s);
}

// A deferral racing the take is either in the taken list or given back;
// nothing is lost and nothing stays behind.
TEST_F(ForceEnterTest, DeferralAndTakeRaceLosesNothing) {
  for (int round = 0; round < 200; ++round) {
    const auto key = key_of(static_cast<std::uint8_t>(round));
    start_force_enter_deadline(runtime_, state_, key, kNow);
    std::vector<std::string> given_back;
    std::thread deferrer([&] {
      for (int i = 0; i < 20; ++i) {
        if (auto back = defer_while_force_enter(state_, key, {std::to_string(i)})) {
          for (auto& text : *back) given_back.push_back(std::move(text));
        }
      }
    });
    auto taken = take_force_enter_deferred(state_, key);
    deferrer.join();
    EXPECT_EQ(taken.size() + given_back.size(), 20u);
    EXPECT_FALSE((*state_.deferred->lock())->contains(key));
  }
}

TEST_F(ForceEnterTest, MembershipGate) {
  TestMember user(1, "user", 1);
  TestMember forced(2, "forced", 1);
  auto refusal = membership_gate_refusal(runtime_, protocol::Encoding::Cp932);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(testing::split_runtime_frames({*refusal}),
            (std::vector<testing::ReceivedFrame>{{404, "Join a channel before searching or downloading."}}));

  // Gate off: anyone may search.
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, user.member.session_key, 1), GateAnswer::Allowed);
  set_force_enter([](auto& s) { s.membership_gate_enabled = true; });
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, user.member.session_key, 1), GateAnswer::Refused);
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, user.member.session_key, 2), GateAnswer::Allowed);

  join(forced, "#lobby");
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, forced.member.session_key, 1), GateAnswer::Allowed);
  set_force_enter([](auto& s) {
    s.exclude_from_membership_gate = true;
    s.rules.push_back(settings::ForceEnterRule{"#lobby", {}});
  });
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, forced.member.session_key, 1), GateAnswer::Refused);
  join(forced, "#music");
  EXPECT_EQ(membership_gate_allows(runtime_, channels_, forced.member.session_key, 1), GateAnswer::Allowed);
}

TEST_F(ForceEnterTest, ConnectionLimit) {
  const auto public_v4 = registry::PeerAddress::v4(203, 0, 113, 9);
  struct Case {
    registry::PeerAddress address;
    std::uint64_t level;
    bool exempt;
    bool applies;
  };
  const Case cases[] = {
      {public_v4, 1, false, true},
      {public_v4, 0, false, true},
      {public_v4, 2, false, false},
      {public_v4, 1, true, false},
      {registry::PeerAddress::v4(192, 168, 1, 5), 1, false, false},
      {registry::PeerAddress::v4(172, 31, 0, 1), 1, false, false},
      {registry::PeerAddress::v4(172, 32, 0, 1), 1, false, true},
      {*brellix::testing::registry_address("::ffff:10.1.2.3"), 1, false, false},
      {*brellix::testing::registry_address("fe80::1"), 1, false, false},
      {*brellix::testing::registry_address("fd00::1"), 1, false, false},
      {*brellix::testing::registry_address("::1"), 1, false, false},
      {*brellix::testing::registry_address("2001:db8::1"), 1, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_limit_applies(runtime_, c.address, c.level, c.exempt),
              (ConnectionLimitTest{c.applies, 3}))
        << c.address.text() << " level " << c.level;
  }
  (*settings_->connection_limits.write())->max_connections_per_ip = 0;
  EXPECT_EQ(connection_limit_applies(runtime_, public_v4, 1, false), (ConnectionLimitTest{false, 0}));
}

TEST(ForceEnterHelpers, StatisticsPeaksOnlyRise) {
  StatisticsPeaks peaks;
  raise_statistics_peaks(&peaks, -3, 5, -1);
  EXPECT_EQ(peaks.users.load(), 0u);
  raise_statistics_peaks(&peaks, 10, 2, 100);
  raise_statistics_peaks(&peaks, 7, 9, 50);
  EXPECT_EQ(peaks.users.load(), 10u);
  EXPECT_EQ(peaks.files.load(), 9u);
  EXPECT_EQ(peaks.bytes.load(), 100u);
  raise_statistics_peaks(nullptr, 1, 1, 1);
}

}  // namespace
}  // namespace brellix::features
