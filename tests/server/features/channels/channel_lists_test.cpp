// Channel list answers (all channels or none, per encoding) and the pending
// invitation table with its one-hour lifetime.
#include "features/channels/channel_lists.h"

#include <gtest/gtest.h>

#include "channels/channel_attributes.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::effects {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedFrame;

class ChannelListTest : public ::testing::Test {
 protected:
  void install(std::string name, std::string topic, std::uint64_t modes = channels::kModeRegistered,
               std::uint16_t limit = 50) {
    channels::LinkedChannelDefinition definition{2, std::move(name), std::move(topic), std::nullopt, modes, limit,
                                                 false};
    ASSERT_TRUE(channels::install_registered_channel(context_, 1, definition));
  }
  channels::ChannelContext context_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
};

TEST_F(ChannelListTest, EmptyListIsTheClosingFrameAlone) {
  auto frames = build_channel_list_frames(context_, protocol::Encoding::Cp932);
  ASSERT_TRUE(frames);
  EXPECT_EQ(testing::split_frames(*frames), (std::vector<ReceivedFrame>{{827, ""}}));
  auto names = list_channel_names_and_counts(context_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(ChannelListTest, EntriesThenClose) {
  install("#Music", "good tunes");
  install("#quiet", "", channels::kModeRegistered | channels::kModePrivate, 10);
  auto frames = build_channel_list_frames(context_, protocol::Encoding::Cp932);
  ASSERT_TRUE(frames);
  EXPECT_EQ(testing::split_frames(*frames), (std::vector<ReceivedFrame>{{828, "#Music 0 0 2 50 \"good tunes\""},
                                                                        {828, "#quiet 0 1 2 10 \"\""},
                                                                        {827, ""}}));
  auto names = list_channel_names_and_counts(context_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::pair<std::string, std::uint64_t>>{{"#Music", 0}, {"#quiet", 0}}));
}

TEST_F(ChannelListTest, UnencodableTopicFailsTheWholeListForCp932Only) {
  install("#a", "plain");
  install("#b", "smile \xF0\x9F\x98\x80");
  auto cp932 = build_channel_list_frames(context_, protocol::Encoding::Cp932);
  ASSERT_FALSE(cp932);
  EXPECT_EQ(cp932.error(), channels::ChannelMembershipError::Encoding);
  auto utf8 = build_channel_list_frames(context_, protocol::Encoding::Utf8);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->size(), 3u);
}

const runtime::SteadyTime kT = runtime::SteadyTime{} + 100'000s;

TEST(PendingInvitationsTest, LifetimeIsExactly3600Seconds) {
  PendingInvitations invitations;
  remember_channel_invitation(invitations, "Bob", "#one", kT);
  EXPECT_EQ(take_channel_invitation(invitations, "bob", kT + 3600s), "#one");
  EXPECT_EQ(take_channel_invitation(invitations, "bob", kT + 3600s), std::nullopt);  // taken once

  remember_channel_invitation(invitations, "Bob", "#two", kT);
  EXPECT_EQ(take_channel_invitation(invitations, "BOB", kT + 3600s + 1ns), std::nullopt);
}

TEST(PendingInvitationsTest, LatestWinsAndForgetPrunes) {
  PendingInvitations invitations;
  remember_channel_invitation(invitations, "bob", "#first", kT);
  remember_channel_invitation(invitations, "BOB", "#second", kT + 1s);
  remember_channel_invitation(invitations, "carol", "#old", kT - 4000s);
  remember_channel_invitation(invitations, "dave", "#kept", kT);
  forget_channel_invitation(invitations, "Bob", kT + 2s);
  {
    auto table = invitations.table().lock();
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)->size(), 1u);
    EXPECT_TRUE((*table)->contains("dave"));
  }
  remember_channel_invitation(invitations, "bob", "#third", kT);
  EXPECT_EQ(take_channel_invitation(invitations, "bob", kT), "#third");
}

class LinkedInvitationTest : public testing::EffectsTest {};

TEST_F(LinkedInvitationTest, OnlyLocalUsersKeepRelayedInvitations) {
  auto bob = log_in("Bob", 1);
  auto runtime = delivered(builder());
  PendingInvitations invitations;
  remember_linked_channel_invitation(runtime, invitations, "bob", "#here", kT);
  remember_linked_channel_invitation(runtime, invitations, "faraway", "#there", kT);
  EXPECT_EQ(take_channel_invitation(invitations, "faraway", kT), std::nullopt);
  EXPECT_EQ(take_channel_invitation(invitations, "Bob", kT), "#here");
}

}  // namespace
}  // namespace brellix::effects
