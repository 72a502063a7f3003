// Channels shared with the guild as their members see them: what a local
// member's join, part, text and a topic change send the chat peers (shared
// channels only, parts only after an announced join, figures clamped), and
// a guild peer's user joining, leaving and speaking as the local members
// see it (hidden users and users without a name here left out).
#include "features/channels/guild_channel_members.h"

#include <gtest/gtest.h>

#include "channels/channel_attributes.h"
#include "features/channels/channel_modes.h"
#include "channel_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using testing::ReceivedFrame;

class GuildChannelMembers : public testing::EffectsTest {
 protected:
  GuildChannelMembers() {
    for (auto [name, modes] : {std::pair{"Lobby", channels::kModeRegistered},
                               std::pair{"back", channels::kModeRegistered | kChannelModePrivate}}) {
      channels::LinkedChannelDefinition definition{1, name, "old", std::nullopt, modes, 50, false};
      EXPECT_TRUE(channels::install_registered_channel(context_, 1, definition));
    }
    guild_.sessions = registry_;
  }
  void attach() { guild_.channel_context = std::make_shared<const channels::ChannelContext>(context_); }
  std::vector<std::string> sent() { return std::exchange(guild_.chat_messages, {}); }

  channels::ChannelContext context_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  testing::FakeGuild guild_;
  testing::ChannelJoiner joiner_;
};

TEST_F(GuildChannelMembers, NothingLeavesBeforeTheChannelsAreAttached) {
  announce_guild_channel_membership(guild_, true, "ann", 1, 1, "Lobby");
  relay_channel_text_to_guild_peers(guild_, false, "ann", "Lobby hello");
  announce_guild_channel_topic(guild_, "Lobby", "news");
  show_guild_member_presence(guild_, {"far", 1, 1, 1, false}, "Lobby", true);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(shared_guild_channel(guild_, "Lobby"));
}

TEST_F(GuildChannelMembers, JoinsAndPartsOfSharedChannelsGoOutOncePerJoin) {
  attach();
  announce_guild_channel_membership(guild_, true, "ann", 5'000'000'000, 12, "LOBBY");
  announce_guild_channel_membership(guild_, false, "Ann", 7, 3, "lobby");
  announce_guild_channel_membership(guild_, false, "ann", 7, 3, "lobby");  // no join left to part
  announce_guild_channel_membership(guild_, true, "ann", 1, 1, "back");    // private: not shared
  announce_guild_channel_membership(guild_, true, "ann", 1, 1, "nowhere");
  announce_guild_channel_membership(guild_, true, "two words", 1, 1, "Lobby");  // no guild token
  EXPECT_EQ(sent(), (std::vector<std::string>{"9020 Lobby ann 4294967295 10", "9021 lobby Ann 7 3"}));
  auto announced = guild_.announced_memberships().lock();
  ASSERT_TRUE(announced);
  EXPECT_TRUE((*announced)->empty());
}

TEST_F(GuildChannelMembers, ALocalUsersFiguresAreLookedUpAndGuildUsersAndConsolesLeftOut) {
  attach();
  auto ann = log_in("ann", 1);
  auto console = log_in("Console", 5);
  guild_.users.push_back(testing::guild_user("north", "far"));
  announce_local_guild_membership(guild_, true, "ANN", "Lobby");
  announce_local_guild_membership(guild_, true, "far", "Lobby");
  announce_local_guild_membership(guild_, true, "Console", "Lobby");
  announce_local_guild_membership(guild_, true, "gone", "Lobby");
  // A user gone since its join still parts, with zero figures.
  announce_guild_channel_membership(guild_, true, "left", 4, 4, "Lobby");
  announce_local_guild_membership(guild_, false, "left", "Lobby");
  EXPECT_EQ(sent(), (std::vector<std::string>{"9020 Lobby ann 0 0", "9020 Lobby left 4 4", "9021 Lobby left 0 0"}));
}

TEST_F(GuildChannelMembers, TextEmotesAndTopicsOfSharedChannelsGoToThePeers) {
  attach();
  relay_channel_text_to_guild_peers(guild_, false, "ann", "lobby hello there");
  relay_channel_text_to_guild_peers(guild_, true, "ann", "LOBBY \"waves\"");
  relay_channel_text_to_guild_peers(guild_, true, "ann", "Lobby waves");  // an emote is quoted
  relay_channel_text_to_guild_peers(guild_, false, "ann", "Lobby");       // no text
  relay_channel_text_to_guild_peers(guild_, false, "ann", "back secret");
  announce_guild_channel_topic(guild_, "lobby", "fresh news");
  announce_guild_channel_topic(guild_, "back", "secret");
  EXPECT_EQ(sent(), (std::vector<std::string>{"9022 Lobby ann hello there", "9023 Lobby ann waves",
                                              "9024 Lobby fresh news"}));
}

TEST_F(GuildChannelMembers, APeersUsersAreShownToTheLocalMembers) {
  attach();
  auto ann = log_in("ann", 1);
  joiner_.join(context_, ann, "ann", "Lobby");
  (void)joiner_.member_frames();

  show_guild_member_presence(guild_, {"far", 12, 3, 1, false}, "lobby", true);
  deliver_guild_member_text(guild_, {"far", 12, 3, 1, false}, "lobby", "hi all", false);
  deliver_guild_member_text(guild_, {"far", 12, 3, 1, false}, "lobby", "waves", true);
  show_guild_member_presence(guild_, {"far", 12, 3, 1, false}, "Lobby", false);
  show_guild_member_presence(guild_, {"ghost", 1, 1, 1, true}, "Lobby", true);        // hidden
  show_guild_member_presence(guild_, {std::nullopt, 1, 1, 1, false}, "Lobby", true);  // no name here
  deliver_guild_member_text(guild_, {std::nullopt, 1, 1, 1, false}, "Lobby", "x", false);
  show_guild_member_presence(guild_, {"far", 1, 1, 1, false}, "back", true);  // not shared
  EXPECT_EQ(joiner_.member_frames(),
            (std::vector<ReceivedFrame>{{406, "Lobby far 12 3"}, {403, "Lobby far hi all"},
                                        {824, "Lobby far \"waves\""}, {407, "Lobby far 12 3"}}));
}

// A member whose queue is full loses the peer user's notice, and the loss
// is reported like any other channel notice's.
TEST_F(GuildChannelMembers, APresenceNoticeRefusedByAFullQueueIsReported) {
  attach();
  auto ann = log_in("ann", 1);
  joiner_.join(context_, ann, "ann", "Lobby");
  (void)joiner_.member_frames();
  for (int i = 0; i < 64; ++i) show_guild_member_presence(guild_, {"far", 12, 3, 1, false}, "Lobby", i % 2 == 0);
  ::testing::internal::CaptureStderr();
  show_guild_member_presence(guild_, {"far", 12, 3, 1, false}, "Lobby", true);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership attempted=1 failed=1 "
                "queue_full=1 closed=0"),
            std::string::npos);
  EXPECT_EQ(joiner_.member_frames().size(), 64u);
}

}  // namespace
}  // namespace brellix::features
