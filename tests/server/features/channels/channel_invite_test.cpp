#include "features/channels/channel_invite.h"

#include <gtest/gtest.h>

#include "encoding/cp932.h"
#include "testkit/channels_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class InviteTest : public testing::ChannelsTest {
 protected:
  InviteServices services() { return InviteServices{lists_.channel, invitations_, guild_, nullptr}; }

  std::optional<std::vector<DatabaseFrame>> invite(std::string inviter, registry::UserLevel level, std::string target,
                                           std::string channel) {
    InviteRequest r;
    r.inviter = std::move(inviter);
    r.inviter_level = level;
    r.target = std::move(target);
    r.channel = std::move(channel);
    auto frames = run(invite_user_to_channel(runtime(), services(), std::move(r), now_));
    if (!frames) return std::nullopt;
    return testing::split_database_frames(*frames);
  }

  std::string text(texts::Key key) { return std::string(texts::lookup_protocol_text(key, settings::ProtocolLocale::En)); }

  std::shared_ptr<features::PendingInvitations> invitations_ = std::make_shared<features::PendingInvitations>();
  std::shared_ptr<GuildPort> guild_;
  runtime::SteadyTime now_ = std::chrono::steady_clock::now();
};

TEST_F(InviteTest, RefusalsAndRights) {
  auto mod = member("mod", registry::kLevelModerator);
  auto alice = member("alice", registry::kLevelUser);
  auto bob = member("bob", registry::kLevelUser);
  enter(mod, "room");
  enter(alice, "room");
  using V = std::vector<DatabaseFrame>;
  EXPECT_EQ(invite("alice", 1, "bob", "nowhere"), (V{{404, text(texts::Key::NO_SUCH_CHANNEL)}}));
  EXPECT_EQ(invite("bob", 1, "alice", "room"), (V{{404, text(texts::Key::PERMISSION_DENIED_BODY)}}));
  EXPECT_EQ(invite("alice", 1, "nobody", "room"), (V{{404, text(texts::Key::NO_SUCH_USER)}}));
  EXPECT_EQ(invite("alice", 1, "MOD", "room"), (V{{404, "mod is already in channel room."}}));
  // A moderator outside the channel may invite, unless the channel asks for more.
  auto other = member("other", registry::kLevelModerator);
  EXPECT_EQ(invite("other", 2, "bob", "room"), V{});
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "room", registry::kLevelAdmin));
  EXPECT_EQ(invite("other", 2, "bob", "room"), (V{{404, text(texts::Key::PERMISSION_DENIED_BODY)}}));
  (void)other;
}

TEST_F(InviteTest, EveryTerminalGetsTheNoticeAndTheInvitation) {
  auto alice = member("alice", registry::kLevelModerator);
  auto a = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  auto b = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 4);
  enter(alice, "room");
  enter(alice, "hall");
  EXPECT_EQ(invite("alice", 2, "bob", "room"), std::vector<DatabaseFrame>{});
  for (auto* terminal : {&a, &b}) {
    auto frames = testing::drain_database(*terminal);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (DatabaseFrame{404, "You were invited to channel room by alice"}));
    EXPECT_EQ(frames[1].type, 430);
    EXPECT_TRUE(frames[1].payload.starts_with("alice room ")) << frames[1].payload;
  }
  // A newer invitation replaces the record.
  EXPECT_EQ(invite("alice", 2, "bob", "hall"), std::vector<DatabaseFrame>{});
  EXPECT_EQ(features::take_channel_invitation(*invitations_, "bob", now_), std::optional<std::string>("hall"));
}

TEST_F(InviteTest, UnknownUsersAreAskedOfTheGuild) {
  struct Guild : GuildPort {
    InviteAnswer answer = InviteAnswer::Sent;
    runtime::Awaitable<InviteAnswer> offer_channel_invite(std::string, std::string, std::string) override {
      co_return answer;
    }
  };
  auto alice = member("alice", registry::kLevelModerator);
  enter(alice, "room");
  auto guild = std::make_shared<Guild>();
  guild_ = guild;
  EXPECT_EQ(invite("alice", 2, "far", "room"), std::vector<DatabaseFrame>{});
  guild->answer = GuildPort::InviteAnswer::AlreadyMember;
  EXPECT_EQ(invite("alice", 2, "far", "room"), (std::vector<DatabaseFrame>{{404, "far is already in channel room."}}));
  guild->answer = GuildPort::InviteAnswer::Unknown;
  EXPECT_EQ(invite("alice", 2, "far", "room"), (std::vector<DatabaseFrame>{{404, text(texts::Key::NO_SUCH_USER)}}));
}

// A refusal reaches a CP932 inviter in CP932, as a plain error and through a
// channel's reply route alike.
TEST_F(InviteTest, RefusalsAreInTheInvitersEncoding) {
  auto alice = member("alice", registry::kLevelUser);
  auto rt = runtime();
  rt.locale = settings::ProtocolLocale::JaJp;
  const auto expected =
      encoding::encode_cp932(texts::lookup_protocol_text(texts::Key::NO_SUCH_CHANNEL, settings::ProtocolLocale::JaJp));
  ASSERT_TRUE(expected);
  for (const bool routed : {false, true}) {
    InviteRequest r;
    r.inviter = "alice";
    r.inviter_level = registry::kLevelUser;
    r.target = "bob";
    r.channel = "nowhere";
    if (routed) r.reply_source = features::ChannelSource{"room"};
    auto frames = run(invite_user_to_channel(rt, services(), std::move(r), now_));
    ASSERT_TRUE(frames);
    const DatabaseFrame want = routed ? DatabaseFrame{403, "room Server " + *expected} : DatabaseFrame{404, *expected};
    EXPECT_EQ(testing::split_database_frames(*frames), std::vector<DatabaseFrame>{want}) << routed;
  }
  (void)alice;
}

TEST(RemoteUserListsChannel, NamesAreFoldedAndChecked) {
  const std::optional<std::vector<std::string>> listed = std::vector<std::string>{"Room", std::string(33, 'x'), "a\nb"};
  EXPECT_TRUE(remote_user_lists_channel(listed, "room"));
  EXPECT_FALSE(remote_user_lists_channel(listed, std::string(33, 'x')));
  EXPECT_FALSE(remote_user_lists_channel(listed, "a\nb"));
  EXPECT_FALSE(remote_user_lists_channel(std::nullopt, "room"));
}

}  // namespace
}  // namespace brellix::features
