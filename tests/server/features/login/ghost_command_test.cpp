#include <gtest/gtest.h>

#include <algorithm>

#include "server/features/command/commands_fixture.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class GhostArmTest : public testing::CommandsTest {
 protected:
  // Unregistered terminals from one address share the login value 42.
  testing::TestTerminal join(std::string nick, std::uint64_t mode = 0, std::string password = "loginpw1") {
    registry::LoginRecord login;
    login.identity.nick = nick;
    login.identity.login_value = 42;
    login.identity.user_mode = mode;
    registry::refresh_mode_copies(login.identity);
    auto key = registry_->reserve_session_name(registry::name_key(nick), registry::SessionId::random()).value();
    auto [egress, outbound, close, close_requests] = registry::make_terminal_egress(64 * 1024);
    registry::AdmissionOptions options{close, registry::make_secret(password), registry::PeerAddress::v4(192, 0, 2, 1),
                                       std::nullopt, 0, 0, std::nullopt, 0, std::nullopt};
    auto open = registry_->commit_session(key, std::move(login), std::move(egress), std::move(options)).value();
    return testing::TestTerminal{key, open, std::move(outbound), std::move(close_requests)};
  }

  Sent ghost(const registry::SessionKey& key, std::string_view payload,
             std::optional<session_command::ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 8120, payload);
    command.parsed.emplace(protocol::parse_8120(command.message));
    command.reply_route = std::move(route);
    return execute(std::move(command));
  }

  bool online(const testing::TestTerminal& who) {
    auto snapshot = registry_->snapshot_session(who.key);
    return snapshot && *snapshot;
  }

  static bool has(const Frames& frames, const testing::Frame& frame) {
    return std::find(frames.begin(), frames.end(), frame) != frames.end();
  }

  static session_command::ReplyRoute room() {
    return session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")};
  }
  static session_command::ReplyRoute nickserv() {
    return session_command::ReplyRoute{session_command::ServiceName::NickServ};
  }
};

TEST_F(GhostArmTest, TheCloneListFollowsTheReplyRoute) {
  auto me = join("me");
  auto old = join("oldme");
  // As a protocol message: one "user server" row each and the empty 8120 end mark.
  EXPECT_EQ(ghost(me.key, "").frames, (Frames{{404, "oldme srv"}, {8120, ""}}));
  EXPECT_EQ(ghost(me.key, "", nickserv()).frames,
            (Frames{{205, "NickServ Username: oldme  Server: srv"}, {205, "NickServ Total: 1 items."}}));
  EXPECT_EQ(ghost(me.key, "", room()).frames,
            (Frames{{403, "#room Server Username: oldme  Server: srv"}, {403, "#room Server Total: 1 items."}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostArmTest, TheRightPasswordRemovesTheGhostAndIsNeverLogged) {
  auto me = join("me");
  auto old = join("oldme", 0, "s3cr3tpw");
  auto op = log_in("op", registry::kLevelAdmin);
  ::testing::internal::CaptureStderr();
  auto sent = ghost(me.key, "oldme s3cr3tpw");
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
  EXPECT_EQ(lines.find("s3cr3tpw"), std::string::npos);
  auto told = testing::drain(old);
  EXPECT_TRUE(told.closed);
  EXPECT_TRUE(has(told.frames, {404, "killed by me: ghosting"}));
  EXPECT_TRUE(has(testing::drain(op).frames, {404, "me killed oldme: ghosting"}));
}

TEST_F(GhostArmTest, RefusalsAndMissingTargetsAnswerByRouteAndQuietRule) {
  auto me = join("me");
  auto quiet = join("quiet", registry::kModeError);
  auto old = join("oldme");
  EXPECT_EQ(ghost(me.key, "oldme wrong").frames, (Frames{{404, "permission denied"}}));
  EXPECT_EQ(ghost(me.key, "oldme wrong", room()).frames, (Frames{{403, "#room Server permission denied"}}));
  EXPECT_EQ(ghost(quiet.key, "oldme wrong").frames, Frames{});
  EXPECT_EQ(ghost(me.key, "nobody pw").frames, (Frames{{404, "user nobody is not online"}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostArmTest, OneFieldIsTheWrongNumberOfArgumentsAndRunsNothing) {
  auto me = join("me");
  auto quiet = join("quiet", registry::kModeError);
  auto old = join("oldme");
  EXPECT_EQ(ghost(me.key, "oldme").frames, (Frames{{404, "wrong number of arguments"}}));
  EXPECT_EQ(ghost(me.key, "oldme", nickserv()).frames, (Frames{{205, "NickServ wrong number of arguments"}}));
  EXPECT_EQ(ghost(quiet.key, "oldme").frames, Frames{});
  EXPECT_EQ(ghost(quiet.key, "oldme", room()).frames, (Frames{{403, "#room Server wrong number of arguments"}}));
  EXPECT_TRUE(online(old));
}

TEST_F(GhostArmTest, AGoneSenderGetsNothingAndAnUnparsedCommandFails) {
  auto old = join("oldme");
  auto gone = ghost(gone_key(), "oldme loginpw1");
  EXPECT_EQ(gone.outcome, CommandOutcome::Done);
  EXPECT_EQ(gone.frames, Frames{});
  EXPECT_TRUE(online(old));

  auto me = join("me");
  auto unparsed = execute(command_of(SessionCommandKind::ClientMessage, me.key, 8120, "oldme loginpw1"));
  EXPECT_EQ(unparsed.outcome, CommandOutcome::FailedWithoutReply);
  EXPECT_FALSE(unparsed.frames);
  EXPECT_TRUE(online(old));
}

}  // namespace
}  // namespace brellix::commands
