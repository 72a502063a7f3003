#include "channels/channel_links.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_join.h"
#include "channels/channel_leave.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class LinksTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto outcome = join_channel(context_, {}, policy_, JoinRequest{channel, &m.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
  }
  bool exists(std::string_view key) {
    auto state = context_.registry->lock();
    return (*state)->channels.contains(key);
  }
  std::map<std::uint64_t, std::uint64_t> counts(std::string_view key) {
    auto state = context_.registry->lock();
    return (*state)->channels.at(std::string(key)).remote_member_counts;
  }
  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
};

TEST_F(LinksTest, RemoteJoinsAndLeavesKeepChannelsAlive) {
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 1, "#Remote", true));
  {
    auto state = context_.registry->lock();
    const auto& entry = (*state)->channels.at("#remote");
    EXPECT_EQ(entry.member_limit, 100);
    EXPECT_EQ(entry.min_level, 1u);
    EXPECT_FALSE(entry.owner_link);
    EXPECT_TRUE(entry.motd.ends_with("Type \">help\" for list of built-in commands."));
  }
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 2, "#remote", true));
  ASSERT_TRUE(forget_link_channel_presence(context_, 1));
  EXPECT_EQ(counts("#remote"), (std::map<std::uint64_t, std::uint64_t>{{2, 1}}));
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 2, "#remote", false));
  EXPECT_FALSE(exists("#remote"));
  EXPECT_TRUE(adjust_linked_channel_presence(context_, 2, "#missing", false));
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 3, "#x", true));
  EXPECT_EQ(adjust_linked_channel_presence(context_, 4, "#x", false).error(), ChannelMembershipError::Storage);
  EXPECT_EQ(adjust_linked_channel_presence(context_, 4, std::string(33, 'x'), true).error(),
            ChannelMembershipError::Encoding);

  ASSERT_TRUE(move_linked_channel_presence(context_, 3, 5, {"#x"}));
  EXPECT_EQ(counts("#x"), (std::map<std::uint64_t, std::uint64_t>{{5, 1}}));
  const auto generation = *registry_generation(context_);
  ASSERT_TRUE(move_linked_channel_presence(context_, 5, 5, {"#none"}));
  EXPECT_EQ(*registry_generation(context_), generation);
  EXPECT_EQ(move_linked_channel_presence(context_, 3, 5, {"#x"}).error(), ChannelMembershipError::Storage);

  // A local member's last part leaves a channel that remote members keep.
  TestMember local(1, "local", 1);
  join(local, "#x");
  ASSERT_TRUE(part_channel(context_, local.member.session_key, "#x", protocol::Encoding::Cp932, false));
  EXPECT_TRUE(exists("#x"));
}

TEST_F(LinksTest, BulkSynchronisationPreparesAndCommits) {
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 9, "#stale", true));
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 4, "#moved", true));
  std::vector<LinkChannelDefinition> definitions{
      {"#Defined", "topic", 2, kModeModerated, std::nullopt, std::nullopt, true},
      {"#empty", "t", 1, 0, 20, std::optional<std::optional<std::string>>(std::string("Anon")), true}};
  std::vector<RemoteChannelMembership> users{{"Bob", {"#defined", "#DEFINED", "#new"}}, {"Eve", {"#moved"}}};
  std::vector<LinkChannelGrant> operators{{"#defined", "BOB"}, {"#defined", "stranger"}};
  std::vector<LinkChannelGrant> voices{{"#defined", "bob"}, {"#new", "bob"}};
  std::vector<DisplacedChannelMembership> displaced{{4, {"#moved"}}};
  auto prepared = prepare_linked_channel_membership(context_, 9, definitions, users, operators, voices, displaced);
  ASSERT_TRUE(prepared);
  commit_prepared_channels(std::move(*prepared));
  auto state = context_.registry->lock();
  const auto& channels = (*state)->channels;
  EXPECT_FALSE(channels.contains("#stale"));
  EXPECT_EQ(channels.at("#defined").remote_member_counts.at(9), 2u);
  EXPECT_EQ(*channels.at("#defined").owner_link, 9u);
  EXPECT_EQ(channels.at("#defined").operators, std::vector<std::string>{"Bob"});
  EXPECT_EQ(channels.at("#defined").voices, std::vector<std::string>{"Bob"});
  EXPECT_TRUE(channels.at("#new").voices.empty());  // not moderated
  EXPECT_TRUE(channels.contains("#empty"));          // defined: kept though nobody is in it
  EXPECT_TRUE(channels.at("#empty").anonymous);
  EXPECT_EQ(channels.at("#moved").remote_member_counts, (std::map<std::uint64_t, std::uint64_t>{{9, 1}}));
}

TEST_F(LinksTest, AFailedPreparationLeavesTheRegistryUnchanged) {
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 1, "#a", true));
  const auto generation = *registry_generation(context_);
  auto failed = prepare_linked_channel_membership(context_, 1, {}, {}, {}, {}, {{7, {"#a"}}});
  EXPECT_EQ(failed.error(), ChannelMembershipError::Storage);
  EXPECT_EQ(*registry_generation(context_), generation);
  EXPECT_EQ(counts("#a"), (std::map<std::uint64_t, std::uint64_t>{{1, 1}}));
  auto abandoned = prepare_linked_channel_membership(context_, 1, {}, {}, {}, {}, {});
  ASSERT_TRUE(abandoned);
  abandon_prepared_channels(std::move(*abandoned));
  EXPECT_TRUE(exists("#a"));
}

TEST_F(LinksTest, PresenceNotices) {
  TestMember user(1, "user", 1), moderator(2, "mod", 2);
  join(user, "#r");
  join(moderator, "#r");
  RemotePresence hidden{"ghost", 3, 1, 3, true};
  auto notices = prepare_channel_presence_notices(context_, hidden, "#r", true, false, "peer");
  testing::deliver(std::move(*notices));
  EXPECT_TRUE(user.received().empty());
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"406 #r ghost 3 1"});
  RemotePresence plain{"remote", 3, 1, 1, false};
  testing::deliver(*prepare_channel_presence_notices(context_, plain, "#r", false, false, "peer"));
  EXPECT_EQ(user.received(), std::vector<std::string>{"407 #r remote 3 1"});
  EXPECT_TRUE(prepare_channel_presence_notices(context_, plain, "#none", true, false, "peer")->empty());
}

TEST_F(LinksTest, MemberEntryViews) {
  TestMember a(1, "a", 1), console(2, "console", 5), ghost(3, "ghost", 2);
  ghost.member.cloaked = true;
  join(a, "#r");
  join(console, "#r");
  join(ghost, "#r");
  auto snapshot = snapshot_channel_for_peer(context_, "#R");
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->members.size(), 2u);  // the console user is never described

  MemberListReply reply;
  reply.channel = "#r";
  reply.frames.resize(2);
  reply.insert_at = 1;
  std::vector<PresenceSubject> remote{{"remote", 5, false, 2}, {"hidden", 5, true, 2}};
  EXPECT_EQ(insert_member_entry_frames(context_, reply, 1, protocol::Encoding::Cp932, remote), kMembershipDone);
  ASSERT_EQ(reply.frames.size(), 3u);
  EXPECT_EQ(testing::frame_text(reply.frames[1]), "408 #r remote 5 2");
  EXPECT_EQ(reply.insert_at, 2u);
  std::vector<PresenceSubject> unreadable{{"ok", 1, false, 1}, {"\xF0\x9F\x98\x80", 1, false, 1}};
  EXPECT_EQ(insert_member_entry_frames(context_, reply, 1, protocol::Encoding::Cp932, unreadable), code_of(ChannelMembershipError::Encoding));
  EXPECT_EQ(reply.frames.size(), 3u);
  reply.open = false;
  EXPECT_EQ(insert_member_entry_frames(context_, reply, 1, protocol::Encoding::Cp932, remote), 8);

  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#r").is_private = true;
  }
  ASSERT_TRUE(adjust_linked_channel_presence(context_, 1, "#open", true));
  auto shared = list_shared_channels(context_);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].name, "#open");
}

}  // namespace
}  // namespace brellix::channels
