#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class OwnValueCommandsTest : public testing::CommandsTest {
 protected:
  registry::TerminalIdentity identity(const testing::TestTerminal& who) {
    auto snapshot = registry_->snapshot_session(who.key);
    EXPECT_TRUE(snapshot && *snapshot);
    return snapshot && *snapshot ? (*snapshot)->identity() : registry::TerminalIdentity{};
  }
};

// The sender's own speed and data port change without a word back; a gone
// session changes nothing and is answered the same way.
TEST_F(OwnValueCommandsTest, SpeedAndPortChangeSilently) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto speed = command_of(SessionCommandKind::ClientMessage, alice.key, 700, "7");
  speed.parsed = std::uint32_t{7};
  EXPECT_EQ(execute(std::move(speed)).frames, Frames{});
  EXPECT_EQ(identity(alice).link_speed, 7);

  auto port = command_of(SessionCommandKind::ClientMessage, alice.key, 703, "6699");
  port.parsed = protocol::DataPortChange{6699, port.message};
  EXPECT_EQ(execute(std::move(port)).frames, Frames{});
  EXPECT_EQ(identity(alice).data_port, 6699);

  auto late = command_of(SessionCommandKind::ClientMessage, gone_key(), 700, "3");
  late.parsed = std::uint32_t{3};
  auto sent = execute(std::move(late));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
}

}  // namespace
}  // namespace brellix::features

namespace brellix::features {
namespace {

using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::Frames;

class UserSpeedQueryTest : public testing::CommandsTest {};

// The speed of an online user by its stored name; anyone else is "not
// online", with the name as it was sent, cut to fit at a character boundary.
TEST_F(UserSpeedQueryTest, OnlineAndOfflineNames) {
  auto alice = log_in("Alice", registry::kLevelUser);
  auto query = [&](std::string_view name) {
    SessionCommand command;
    command.kind = SessionCommandKind::ClientMessage;
    command.message = protocol::Message{600, protocol::SharedBytes::copy_of(name)};
    return execute(std::move(command)).frames;
  };
  EXPECT_EQ(query("alice"), (Frames{{601, "Alice 0"}}));
  EXPECT_EQ(query("bob"), (Frames{{404, "user bob is not online"}}));
  EXPECT_EQ(query("\x82\xa0"), (Frames{{404, "user \x82\xa0 is not online"}}));
  (void)alice;
}

// A user that only a guild peer reports answers with the guild's speed,
// under the name it is shown by here; a local user of the same name wins.
TEST_F(UserSpeedQueryTest, GuildUsersAnswerWithTheGuildSpeed) {
  auto alice = log_in("Alice", registry::kLevelUser);
  (void)alice;
  auto guild = std::make_shared<features::testing::FakeGuild>();
  auto far = features::testing::guild_user("north", "Far");
  far.link_speed = 7;
  auto twin = features::testing::guild_user("north", "alice");
  twin.link_speed = 9;
  auto clash = features::testing::guild_user("north", "dup");
  clash.link_speed = 4;
  guild->users = {far, twin, clash};
  guild->renames = {{"dup", "dup(north)"}};
  auto with_guild = runtime();
  with_guild.guild_service = guild;
  auto executor = make_network_executor(std::move(with_guild), services_);
  auto query = [&](std::string_view name) {
    SessionCommand command;
    command.kind = SessionCommandKind::ClientMessage;
    command.message = protocol::Message{600, protocol::SharedBytes::copy_of(name)};
    return execute(*executor, std::move(command)).frames;
  };
  EXPECT_EQ(query("far"), (Frames{{601, "Far 7"}}));
  EXPECT_EQ(query("alice"), (Frames{{601, "Alice 0"}}));
  EXPECT_EQ(query("dup"), (Frames{{601, "dup(north) 4"}}));
  EXPECT_EQ(query("nobody"), (Frames{{404, "user nobody is not online"}}));
}

}  // namespace
}  // namespace brellix::features
