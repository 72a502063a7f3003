// The user mode (10203) and the hotlist (207, 208, 303).
#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"
#include "testkit/guild_fixture.h"
#include "persistence/accounts/registered_accounts.h"
#include "protocol/hotlist_notices.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::ReplyRoute;
using session_command::ServiceName;
using session_command::SessionCommandKind;
using testing::Frames;

class UserModeHotlistTest : public testing::CommandsTest {
 protected:
  Sent mode(const registry::SessionKey& key, std::string_view payload, bool routed = false) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 10203, payload);
    if (routed) command.reply_route = ReplyRoute{ServiceName::OperServ};
    return execute(std::move(command));
  }
  Sent hotlist(const registry::SessionKey& key, std::uint16_t type, std::string_view name) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, type, name);
    if (auto parsed = protocol::parse_hotlist_request(command.message)) command.parsed = std::move(*parsed);
    if (!guild_) return execute(std::move(command));
    auto with_guild = runtime();
    with_guild.guild_service = guild_;
    return execute(*make_network_executor(std::move(with_guild), services_), std::move(command));
  }
  std::shared_ptr<features::GuildService> guild_;  // none: no guild
};

TEST_F(UserModeHotlistTest, UserModeListsHelpsAndChanges) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  EXPECT_EQ(mode(alice.key, "").frames, (Frames{{10203, "ERROR ANNOUNCE"}})) << "only the open words";
  auto all = mode(mod.key, "");
  ASSERT_TRUE(all.frames);
  EXPECT_EQ(all.frames->front().payload.rfind("ERROR ANNOUNCE MBAN ", 0), 0u);
  EXPECT_EQ(mode(alice.key, "", true).frames, (Frames{{205, "OperServ ERROR ANNOUNCE"}}));

  EXPECT_EQ(mode(alice.key, "-ERROR").frames, Frames{}) << "a change is never confirmed";
  EXPECT_EQ(mode(alice.key, "").frames, (Frames{{10203, "ANNOUNCE"}}));
  EXPECT_EQ(mode(alice.key, "bogus words").frames, Frames{});

  auto help = mode(mod.key, "HeLp");
  ASSERT_TRUE(help.frames);
  EXPECT_GT(help.frames->size(), 5u);
  auto short_help = mode(alice.key, "help");
  ASSERT_TRUE(short_help.frames);
  EXPECT_LT(short_help.frames->size(), help.frames->size());
  EXPECT_EQ(mode(gone_key(), "").frames, Frames{});
}

// Linked servers keep the user's mode as well: an applied change goes to
// them as the user's 10203; a listing, the help and a departed sender do not.
TEST_F(UserModeHotlistTest, AnAppliedUserModeGoesToTheLinks) {
  install_relay();
  auto alice = log_in("alice", registry::kLevelUser);
  (void)mode(alice.key, "");
  (void)mode(alice.key, "help");
  (void)mode(gone_key(), "-ERROR");
  (void)mode(alice.key, "-ERROR");
  const std::vector<testing::RecordingRelay::Broadcast> relayed{{10203, "alice", "-ERROR"}};
  std::vector<testing::RecordingRelay::Broadcast> seen;
  (void)brellix::testing::wait_until([&] { return (seen = relay_->seen()).size() >= relayed.size(); },
                                     std::chrono::seconds(1), std::chrono::milliseconds(10));
  EXPECT_EQ(seen, relayed);
}

// A registered session's changed mode is kept with its account: the
// category bits and the Wallop preference.
TEST_F(UserModeHotlistTest, AChangedUserModeIsStoredWithTheAccount) {
  use_account_database();
  add_account("carol", 2, 5);
  auto carol = log_in("carol", registry::kLevelModerator, 0, protocol::Encoding::Cp932, 5);
  auto stored = [&] {
    auto account = persistence::find_registered_user_by_key(*database_, "carol");
    EXPECT_TRUE(account && *account);
    return account && *account ? **account : persistence::RegisteredAccount{};
  };
  EXPECT_EQ(mode(carol.key, "-ERROR -WALLOP").frames, Frames{});
  auto account = stored();
  EXPECT_EQ(account.state_bits & 0x3FF7FFF6, 0x2 | 0x4000);
  EXPECT_TRUE(account.wallop_hidden);
  EXPECT_EQ(mode(carol.key, "+WALLOP").frames, Frames{});
  account = stored();
  EXPECT_EQ(account.state_bits & 0x3FF7FFF6, 0x2);
  EXPECT_FALSE(account.wallop_hidden);
}

TEST_F(UserModeHotlistTest, HotlistAddAndRemove) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  (void)bob;
  EXPECT_EQ(hotlist(alice.key, 207, "bob").frames, (Frames{{301, "bob"}, {209, "bob 0"}}));
  EXPECT_EQ(hotlist(alice.key, 207, "bob").frames, Frames{}) << "already listed";
  EXPECT_EQ(hotlist(alice.key, 208, "carol").frames, Frames{}) << "offline, during login: nothing";
  EXPECT_EQ(hotlist(alice.key, 207, "dave").frames, (Frames{{301, "dave"}}));
  EXPECT_EQ(hotlist(alice.key, 207, "bad name!").frames, (Frames{{302, "bad name!"}}));
  EXPECT_EQ(hotlist(alice.key, 208, "bad name!").frames, Frames{});
  EXPECT_EQ(hotlist(alice.key, 303, "bob").frames, Frames{});
  EXPECT_EQ(hotlist(alice.key, 207, "bob").frames, (Frames{{301, "bob"}, {209, "bob 0"}})) << "removed before";

  auto limit = std::make_shared<std::atomic<std::uint16_t>>(3);
  services_.commands.max_hotlist_entries = limit;
  EXPECT_EQ(hotlist(alice.key, 207, "erin").frames, Frames{}) << "bob, carol and dave fill a User's hotlist";
}

// A user a guild peer shows here counts as online when added, with its
// speed, unless its home server hides it.
TEST_F(UserModeHotlistTest, GuildUsersAreOnlineWhenAdded) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  auto shown = features::testing::guild_user("north", "far");
  shown.link_speed = 7;
  auto twin = features::testing::guild_user("north", "bob");
  twin.link_speed = 9;
  auto hidden = features::testing::guild_user("north", "ghost");
  hidden.hidden = true;
  guild->users = {shown, twin, hidden};
  guild_ = guild;
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  (void)bob;
  EXPECT_EQ(hotlist(alice.key, 207, "bob").frames, (Frames{{301, "bob"}, {209, "bob 0"}})) << "the local user first";
  EXPECT_EQ(hotlist(alice.key, 207, "FAR").frames, (Frames{{301, "FAR"}, {209, "FAR 7"}}));
  EXPECT_EQ(hotlist(alice.key, 207, "ghost").frames, (Frames{{301, "ghost"}}));
  EXPECT_EQ(hotlist(alice.key, 208, "nobody").frames, Frames{});
}

}  // namespace
}  // namespace brellix::features
