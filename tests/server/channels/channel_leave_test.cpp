#include "channels/channel_leave.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_join.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class LeaveTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto outcome = join_channel(context_, snapshot_, policy_, JoinRequest{channel, &m.member, false, "srv", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
    testing::deliver(std::move(std::get<JoinedChannel>(*outcome).deliveries));
  }
  void drain(std::initializer_list<TestMember*> members) {
    for (auto* m : members) m->received();
  }
  bool channel_exists(std::string_view key) {
    auto state = context_.registry->lock();
    return (*state)->channels.contains(key);
  }

  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot_;
  ChannelRuntimePolicy policy_{1, true, 10, 100, 8192, true, 1000};
};

TEST_F(LeaveTest, PartTellsTheOthersAndRemovesTheEmptiedChannel) {
  TestMember a(1, "alice", 1), b(2, "bob", 1);
  join(a, "#r");
  join(b, "#r");
  drain({&a, &b});
  auto parted = part_channel(context_, a.member.session_key, "#R", protocol::Encoding::Cp932, true);
  ASSERT_TRUE(parted);
  EXPECT_TRUE(parted->parted && parted->announced);
  EXPECT_EQ(*parted->channel_name, "#r");
  EXPECT_EQ(testing::frame_texts(parted->own_frames), std::vector<std::string>{"401 #r"});
  testing::deliver(std::move(parted->deliveries));
  EXPECT_EQ(b.received(), std::vector<std::string>{"407 #r alice 11 3"});
  EXPECT_FALSE(*is_session_in_channel(context_, "#r", a.member.session_key));

  ASSERT_TRUE(part_channel(context_, b.member.session_key, "#r", protocol::Encoding::Cp932, true));
  EXPECT_FALSE(channel_exists("#r"));
  // A name that is not valid CP932 parts nothing.
  EXPECT_FALSE(part_channel(context_, b.member.session_key, "\x81", protocol::Encoding::Cp932, true)->parted);
}

TEST_F(LeaveTest, DuplicateNicknameLeavesSilently) {
  TestMember a(1, "alice", 1), a2(2, "Alice", 1), b(3, "bob", 1);
  join(a, "#r");
  join(a2, "#r");
  join(b, "#r");
  drain({&a, &a2, &b});
  auto parted = part_channel(context_, a2.member.session_key, "#r", protocol::Encoding::Cp932, true);
  EXPECT_FALSE(parted->announced);
  EXPECT_TRUE(parted->deliveries.empty());
  EXPECT_EQ(parted->own_frames.size(), 1u);
}

TEST_F(LeaveTest, CloakedLeaverIsAnnouncedOnlyToModerators) {
  TestMember ghost(1, "ghost", 3), user(2, "user", 1), moderator(3, "mod", 2);
  ghost.member.cloaked = true;
  join(ghost, "#r");
  join(user, "#r");
  join(moderator, "#r");
  drain({&ghost, &user, &moderator});
  auto parted = part_channel(context_, ghost.member.session_key, "#r", protocol::Encoding::Cp932, false);
  EXPECT_TRUE(parted->own_frames.empty());
  testing::deliver(std::move(parted->deliveries));
  EXPECT_TRUE(user.received().empty());
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"407 #r ghost 11 3"});
}

TEST_F(LeaveTest, RemoteMembersAndRegisteredModeKeepAChannel) {
  TestMember a(1, "alice", 1);
  join(a, "#linked");
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#linked").remote_member_counts[7] = 1;
  }
  ASSERT_TRUE(part_channel(context_, a.member.session_key, "#linked", protocol::Encoding::Cp932, true));
  EXPECT_TRUE(channel_exists("#linked"));

  snapshot_.channels.push_back(*new_registered_channel("#kept", "t", false, 0, 10));
  snapshot_.revision = 2;
  join(a, "#kept");
  ASSERT_TRUE(part_channel(context_, a.member.session_key, "#kept", protocol::Encoding::Cp932, true));
  EXPECT_TRUE(channel_exists("#kept"));
}

TEST_F(LeaveTest, SessionEndLeavesEveryChannel) {
  TestMember a(1, "alice", 1), b(2, "bob", 1), quiet(3, "quiet", 1);
  join(a, "#one");
  join(a, "#two");
  join(b, "#one");
  drain({&a, &b});
  auto cleanup = remove_session_memberships(context_, a.member.session_key);
  ASSERT_TRUE(cleanup);
  std::sort(cleanup->channels_left.begin(), cleanup->channels_left.end());
  EXPECT_EQ(cleanup->channels_left, (std::vector<std::string>{"#one", "#two"}));
  testing::deliver(std::move(cleanup->deliveries));
  EXPECT_EQ(b.received(), std::vector<std::string>{"407 #one alice 11 3"});
  EXPECT_FALSE(channel_exists("#two"));
  EXPECT_EQ(join_channel(context_, snapshot_, policy_, JoinRequest{"#one", &a.member, false, "", true, false}).error(),
            ChannelMembershipError::StaleSession);

  ASSERT_TRUE(register_channel_session(context_, quiet.member.session_key));
  const auto before = *registry_generation(context_);
  auto nothing = remove_session_memberships(context_, quiet.member.session_key);
  EXPECT_TRUE(nothing->deliveries.empty() && nothing->channels_left.empty());
  EXPECT_EQ(*registry_generation(context_), before + 1);
}

TEST_F(LeaveTest, ClearAndDropPartMembersInOrder) {
  for (const bool drop : {false, true}) {
    TestMember a(1, "a", 1), b(2, "b", 1), c(3, "c", 1);
    join(a, "#r");
    join(b, "#r");
    join(c, "#r");
    drain({&a, &b, &c});
    auto result = drop_channel_parting_members(context_, "#R", drop);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->parted_nicknames, (std::vector<std::string>{"a", "b", "c"}));
    testing::deliver(std::move(result->deliveries));
    EXPECT_EQ(a.received(), std::vector<std::string>{"401 #r"});
    EXPECT_EQ(b.received(), (std::vector<std::string>{"407 #r a 11 3", "401 #r"}));
    EXPECT_EQ(c.received(), (std::vector<std::string>{"407 #r a 11 3", "407 #r b 12 3", "401 #r"}));
    if (drop) {
      EXPECT_FALSE(channel_exists("#r"));
    } else {
      EXPECT_TRUE(channel_exists("#r"));
      EXPECT_FALSE(*is_session_in_channel(context_, "#r", a.member.session_key));
      // A cleared channel with no members goes at the next session cleanup
      // only through the removal rule; remove it for the next round.
      ASSERT_TRUE(drop_channel_parting_members(context_, "#r", true));
    }
    remove_session_memberships(context_, a.member.session_key);
    remove_session_memberships(context_, b.member.session_key);
    remove_session_memberships(context_, c.member.session_key);
  }
  EXPECT_EQ(drop_channel_parting_members(context_, "#missing", true).error(), ChannelMembershipError::InvalidChannel);
}

TEST_F(LeaveTest, AnonymousLeaverIsShownByLabel) {
  auto definition = *new_registered_channel("#anon", "t", false, 0, 100);
  definition.is_anonymous = true;
  snapshot_.channels.push_back(definition);
  snapshot_.revision = 2;
  TestMember a(1, "alice", 1), b(2, "bob", 1);
  join(a, "#anon");
  join(b, "#anon");
  drain({&a, &b});
  auto parted = part_channel(context_, a.member.session_key, "#anon", protocol::Encoding::Cp932, true);
  testing::deliver(std::move(parted->deliveries));
  const auto frames = b.received();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("407 #anon [") && frames[0].ends_with("]Anonymous 0 3")) << frames[0];
  auto state = context_.registry->lock();
  EXPECT_EQ((*state)->channels.at("#anon").used_numbers.size(), 1u);  // alice's number is free again
}

TEST_F(LeaveTest, AMemberWhoseNameCannotBeEncodedDoesNotStopADrop) {
  TestMember utf8(1, "名前😀", 1, protocol::Encoding::Utf8), cp932(2, "plain", 1, protocol::Encoding::Cp932), other(3, "other", 1, protocol::Encoding::Cp932);
  join(utf8, "#r");
  join(cp932, "#r");
  join(other, "#r");
  drain({&utf8, &cp932, &other});
  ::testing::internal::CaptureStderr();
  auto parted = part_channel(context_, utf8.member.session_key, "#r", protocol::Encoding::Utf8, true);
  const auto lines = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parted);
  EXPECT_TRUE(parted->parted);
  EXPECT_EQ(parted->skipped, 2u);
  EXPECT_NE(lines.find("BRELLIX_CHANNEL_MEMBERSHIP_ENCODING_SKIPPED recipients=2"), std::string::npos);

  join(utf8, "#r");
  ::testing::internal::CaptureStderr();
  auto dropped = drop_channel_parting_members(context_, "#r", true);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->parted_nicknames.size(), 3u);
  EXPECT_FALSE(channel_exists("#r"));
}

}  // namespace
}  // namespace brellix::channels
