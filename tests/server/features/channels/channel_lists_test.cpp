// Channel list answers (all channels or none, per encoding), the pending
// invitation table with its one-hour lifetime, and the list commands through
// the executor: the channel list (617), the full list (827) and a channel's
// member names (830).
#include "features/channels/channel_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "channel_commands_fixture.h"
#include "server/registry/shared_files.h"
#include "channels/channel_attributes.h"
#include "channels/channel_notices.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/guild_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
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
  EXPECT_EQ(testing::split_runtime_frames(*frames), (std::vector<ReceivedFrame>{{827, ""}}));
  auto names = list_channel_names_and_counts(context_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(ChannelListTest, EntriesThenClose) {
  install("#Music", "good tunes");
  install("#quiet", "", channels::kModeRegistered | channels::kModePrivate, 10);
  auto frames = build_channel_list_frames(context_, protocol::Encoding::Cp932);
  ASSERT_TRUE(frames);
  EXPECT_EQ(testing::split_runtime_frames(*frames), (std::vector<ReceivedFrame>{{828, "#Music 0 0 2 50 \"good tunes\""},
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
}  // namespace brellix::features

namespace brellix::features::testing {
namespace {

using session_command::CommandOutcome;
using Kind = session_command::SessionCommandKind;

class ChannelListCommandsTest : public ChannelCommandsTest {
 protected:
  session_command::SessionCommand routed(Kind kind, const registry::SessionKey& key, std::uint16_t type,
                                         std::string_view channel) {
    auto command = command_of(kind, key, type);
    command.reply_route = session_command::ReplyRoute{protocol::SharedBytes::copy_of(channel)};
    return command;
  }
  session_command::SessionCommand names_of(const registry::SessionKey& key, std::optional<std::string_view> channel) {
    auto command = command_of(Kind::ClientMessage, key, 830, channel.value_or(""));
    if (channel) command.parsed = protocol::SharedBytes::copy_of(*channel);
    return command;
  }
};

TEST_F(ChannelListCommandsTest, ChannelListAndFullListByLevelAndSwitch) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, mod.key, "#a").frames);

  auto list = execute(command_of(Kind::ClientMessage, user.key, 617));
  ASSERT_TRUE(list.frames);
  EXPECT_EQ(types_of(*list.frames), (std::vector<std::uint16_t>{618, 617}));

  // Below Moderator and without the switch, 827 is answered like 617.
  auto user_full = execute(command_of(Kind::ClientMessage, user.key, 827));
  ASSERT_TRUE(user_full.frames);
  EXPECT_EQ(types_of(*user_full.frames), (std::vector<std::uint16_t>{618, 617}));
  auto mod_full = execute(command_of(Kind::ClientMessage, mod.key, 827));
  ASSERT_TRUE(mod_full.frames);
  EXPECT_EQ(types_of(*mod_full.frames), (std::vector<std::uint16_t>{828, 827}));

  auto all_for_users = std::make_shared<std::atomic<bool>>(true);
  channel_services_->list_all_for_users = all_for_users;
  auto switched = execute(command_of(Kind::ClientMessage, user.key, 827));
  ASSERT_TRUE(switched.frames);
  EXPECT_EQ(types_of(*switched.frames), (std::vector<std::uint16_t>{828, 827}));

  // Typed in a channel: "[count] name" lines from "Server", then ".".
  auto lines = execute(routed(Kind::ClientMessage, mod.key, 827, "#a"));
  ASSERT_TRUE(lines.frames);
  EXPECT_EQ(*lines.frames, (Frames{{403, "#a Server [1] #a"}, {403, "#a Server ."}}));

  auto gone = execute(command_of(Kind::ClientMessage, gone_key(), 617));
  ASSERT_TRUE(gone.frames);
  EXPECT_TRUE(gone.frames->empty());
}

TEST_F(ChannelListCommandsTest, RoutedFullListOfAServerWithoutChannelsIsTheDotAlone) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto lines = execute(routed(Kind::ClientMessage, mod.key, 827, "#here"));
  ASSERT_TRUE(lines.frames);
  EXPECT_EQ(*lines.frames, (Frames{{403, "#here Server ."}}));
}

TEST_F(ChannelListCommandsTest, NamesRefusalsUnderTheQuietRule) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  auto quiet_user = member("Quiet", registry::kLevelUser, registry::kModeError);
  ASSERT_TRUE(membership(400, mod.key, "#a").frames);

  struct Case {
    std::optional<std::string_view> channel;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "Invalid arguments"},
      {"#none", "no such channel"},
      {"bad\nname", "no such channel"},  // an invalid name counts as unknown
      {"#a", "permission denied"},       // a User who is not a member
  };
  for (const auto& c : cases) {
    auto answered = execute(names_of(user.key, c.channel));
    EXPECT_EQ(answered.outcome, CommandOutcome::Done);
    ASSERT_TRUE(answered.frames);
    EXPECT_EQ(*answered.frames, (Frames{{404, c.text}})) << c.text;
    auto quiet = execute(names_of(quiet_user.key, c.channel));
    ASSERT_TRUE(quiet.frames);
    EXPECT_TRUE(quiet.frames->empty()) << c.text;
  }
}

TEST_F(ChannelListCommandsTest, NamesWithoutAChannelSendThePackTextAsWritten) {
  auto user = member("Ann", registry::kLevelUser);
  texts::PackEntries pack;
  pack[{"Share", "SHARE_INVALID_ARGUMENTS"}] = "which {channel}?";
  texts::build_override_table(pack);
  auto answered = execute(names_of(user.key, std::nullopt));
  texts::install_override_table(nullptr);
  ASSERT_TRUE(answered.frames);
  EXPECT_EQ(*answered.frames, (Frames{{404, "which {channel}?"}}));
}

TEST_F(ChannelListCommandsTest, NamesListLocalThenLinkedMembersOnceAndHideCloakedFromUsers) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto user = member("Ann", registry::kLevelUser);
  auto cloaked = member("Shade", registry::kLevelModerator);
  ASSERT_TRUE(membership(400, mod.key, "#a").frames);
  ASSERT_TRUE(membership(400, user.key, "#a").frames);
  ASSERT_TRUE(membership(400, cloaked.key, "#a").frames);
  ASSERT_TRUE(channels::apply_cloak_channel_visibility(lists_.channel, cloaked.key, true));

  registry::RemoteUserRecord remote;
  remote.nick = "Far";
  remote.link_generation = 4;
  remote.route_id = 2;
  remote.link_speed = 7;
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  remote.nick = "ann";  // the same user as the local member: listed once
  ASSERT_TRUE(remote_users_->register_remote_user(remote));
  ASSERT_EQ(remote_users_->set_remote_channel_membership(4, "Far", "#a", true), 0);
  ASSERT_EQ(remote_users_->set_remote_channel_membership(4, "ann", "#a", true), 0);

  auto for_user = execute(names_of(user.key, "#a"));
  ASSERT_TRUE(for_user.frames);
  EXPECT_EQ(*for_user.frames, (Frames{{825, "#a Mod 0 0"}, {825, "#a Ann 0 0"}, {825, "#a Far 0 7"}, {830, ""}}));
  auto for_mod = execute(names_of(mod.key, "#a"));
  ASSERT_TRUE(for_mod.frames);
  EXPECT_EQ(for_mod.frames->size(), 5u);
  EXPECT_EQ((*for_mod.frames)[2], (Frame{825, "#a Shade 0 0"}));
}


// Each local member's count comes from the share store (a member the store
// does not know shows 0).
TEST_F(ChannelListCommandsTest, NamesListShowsTheShareStoresCounts) {
  registry::testing::SharedFiles files;
  make_registry(files.index);
  auto bo = member("Bo", registry::kLevelModerator);
  auto ann = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, bo.key, "#a").frames);
  ASSERT_TRUE(membership(400, ann.key, "#a").frames);
  files.share_count(ann.key, "Ann", 5);

  auto listed = execute(names_of(bo.key, "#a"));
  ASSERT_TRUE(listed.frames);
  EXPECT_EQ(*listed.frames, (Frames{{825, "#a Bo 0 0"}, {825, "#a Ann 5 0"}, {830, ""}}));
}

// The users of guild peers in a shared channel follow the linked members,
// under their names here, each name once; an anonymous channel shows no
// counts.
TEST_F(ChannelListCommandsTest, NamesListTheUsersOfGuildPeersAfterTheLinkedOnes) {
  auto mod = member("Mod", registry::kLevelModerator);
  auto ann = member("Ann", registry::kLevelUser);
  ASSERT_TRUE(membership(400, mod.key, "#a").frames);
  ASSERT_TRUE(membership(400, ann.key, "#a").frames);
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->channel_members["#a"] = {{"gil", 30, 4}, {"ann", 2, 1}, {"mod(north)", 5, 2}};
  guild_service_ = guild;
  auto listed = execute(names_of(ann.key, "#a"));
  ASSERT_TRUE(listed.frames);
  EXPECT_EQ(*listed.frames, (Frames{{825, "#a Mod 0 0"},
                                    {825, "#a Ann 0 0"},
                                    {825, "#a gil 30 4"},
                                    {825, "#a mod(north) 5 2"},
                                    {830, ""}}));
}

}  // namespace
}  // namespace brellix::features::testing
