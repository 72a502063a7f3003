#include "channels/channel_notices.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_join.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class NoticesTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto outcome = join_channel(context_, snapshot_, policy_, JoinRequest{channel, &m.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
    testing::deliver(std::move(std::get<JoinedChannel>(*outcome).deliveries));
  }
  void drain(std::initializer_list<TestMember*> members) {
    for (auto* m : members) m->received();
  }
  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot_;
  ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
};

TEST_F(NoticesTest, CloakedActorsAreOperatorToLowLevels) {
  TestMember user(1, "user", 1), moderator(2, "mod", 2);
  join(user, "#Room");
  join(moderator, "#room");
  drain({&user, &moderator});
  testing::deliver(*notify_channel_limit_change(context_, "#ROOM", "Admin", true, 50));
  EXPECT_EQ(user.received(), std::vector<std::string>{"403 #Room Server Operator changed limit on channel #Room to 50."});
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"403 #Room Server Admin changed limit on channel #Room to 50."});
  testing::deliver(*notify_channel_topic_change(context_, "#room", "Admin", "Boss", "news"));
  EXPECT_EQ(user.received(), std::vector<std::string>{"403 #Room Server Admin Boss changed topic in channel #Room to news"});
  EXPECT_TRUE(notify_channel_kick(context_, "#gone", "a", false, "b", "r")->empty());
  EXPECT_EQ(notify_channel_kick(context_, "", "a", false, "b", "r").error(), ChannelMembershipError::InvalidChannel);
}

TEST_F(NoticesTest, VoiceNoticesReachOperatorsOnly) {
  TestMember user(1, "user", 1), moderator(2, "mod", 2), listed(3, "listed", 1);
  join(user, "#r");
  join(moderator, "#r");
  join(listed, "#r");
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#r").operators = {"listed"};
  }
  drain({&user, &moderator, &listed});
  testing::deliver(*notify_channel_voice_change(context_, "#r", "srv.example", "user", true, true));
  EXPECT_TRUE(user.received().empty());
  EXPECT_EQ(moderator.received(),
            std::vector<std::string>{"403 #r Server Server srv.example gave user permission to speak on this channel."});
  EXPECT_EQ(listed.received().size(), 1u);
}

TEST_F(NoticesTest, FloodMuzzleTellsTheFlooderFirst) {
  TestMember a(1, "a", 1), flooder(2, "Flood", 1), b(3, "b", 1, protocol::Encoding::Cp932, 1);
  join(a, "#r");
  join(flooder, "#r");
  join(b, "#r");
  drain({&a, &flooder});
  b.close_queue();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(broadcast_channel_public_notice(context_, "#r", "flood", true));
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(flooder.received(), std::vector<std::string>{"403 #r Server You are muzzled by server because of flooding"});
  EXPECT_EQ(a.received(), std::vector<std::string>{"403 #r Server Server muzzled flood for flooding"});
  EXPECT_NE(lines.find("command=channel-public attempted=3 failed=1 queue_full=0 closed=1"), std::string::npos);
}

TEST_F(NoticesTest, CloakingHidesFromLowLevelsAndCoversOtherSessions) {
  TestMember admin(1, "admin", 3), admin2(2, "Admin", 3), user(3, "user", 1), moderator(4, "mod", 2);
  join(admin, "#a");
  join(admin2, "#b");
  join(user, "#a");
  join(user, "#b");
  join(moderator, "#a");
  drain({&admin, &admin2, &user, &moderator});
  testing::deliver(*apply_cloak_channel_visibility(context_, admin.member.session_key, true));
  EXPECT_EQ(user.received(), (std::vector<std::string>{"407 #a admin 11 3", "407 #b Admin 12 3"}));
  EXPECT_TRUE(moderator.received().empty());
  EXPECT_TRUE(admin2.received().empty());
  {
    auto state = context_.registry->lock();
    EXPECT_TRUE((*state)->channels.at("#b").members[0].cloaked);
  }
  testing::deliver(*apply_cloak_channel_visibility(context_, admin.member.session_key, false));
  EXPECT_EQ(user.received().size(), 2u);
  EXPECT_EQ(apply_cloak_channel_visibility(context_, testing::session_key(77), true).error(),
            ChannelMembershipError::StaleSession);

  auto linked = apply_linked_cloak_channel_visibility(context_, {"#a", "#A", std::string(33, 'x')},
                                                      LinkedMemberEntry{"remote", 5, 2}, 3, true);
  EXPECT_EQ(linked->size(), 1u);  // one frame for the one user of level 0-1
}

TEST_F(NoticesTest, LevelChangesOfCloakedUsers) {
  TestMember subject(1, "subject", 1), user(2, "user", 1), moderator(3, "mod", 2);
  subject.member.cloaked = true;
  join(subject, "#r");
  join(user, "#r");
  join(moderator, "#r");
  drain({&subject, &user, &moderator});
  // The count shown is the member's as the channel keeps it (11), not the
  // subject's.
  const LevelChangeSubject who{"subject", 0, true, 3};
  auto promoted = refresh_channels_after_level_change(context_, {"#r"}, who, subject.member.session_key, 1, 2);
  testing::deliver(std::move(*promoted));
  EXPECT_EQ(user.received(), std::vector<std::string>{"407 #r subject 11 3"});
  EXPECT_EQ(subject.received(), std::vector<std::string>{"407 #r subject 11 3"});
  EXPECT_TRUE(moderator.received().empty());
  EXPECT_EQ(project_member_level(context_, "SUBJECT", 2), kMembershipDone);
  EXPECT_TRUE(refresh_channels_after_level_change(context_, {"#r"}, who, std::nullopt, 2, 4)->empty());
  EXPECT_TRUE(refresh_channels_after_level_change(context_, {"#r"}, LevelChangeSubject{"x", 0, false, 0},
                                                  std::nullopt, 1, 3)
                  ->empty());
}

TEST_F(NoticesTest, ServerMadeOperator) {
  TestMember op(1, "newop", 1), other(2, "other", 1);
  join(op, "#r");
  join(other, "#r");
  drain({&op, &other});
  ASSERT_TRUE(notify_server_channel_operator(context_, "NewOp", "#r", "peer"));
  EXPECT_EQ(op.received(), std::vector<std::string>{"403 #r Server Server peer set you as operator on channel #r."});
  EXPECT_EQ(other.received(),
            std::vector<std::string>{"403 #r Server Server peer set NewOp as operator on channel #r."});
}

}  // namespace
}  // namespace brellix::channels
