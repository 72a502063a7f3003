#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/features/command/commands_fixture.h"
#include "encoding/cp932.h"
#include "texts/protocol_text.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::Frames;

class AccountArmsTest : public testing::CommandsTest {
 protected:
  static SessionCommand password_change(const registry::SessionKey& key, std::string_view password,
                                        std::optional<session_command::ReplyRoute> route = std::nullopt) {
    auto command = command_of(SessionCommandKind::ClientMessage, key, 701, password);
    command.parsed = protocol::SharedBytes::copy_of(password);
    command.reply_route = std::move(route);
    return command;
  }
};

// The answer of a password change depends on how it was sent: a 701 gets
// the 404 frame, a channel text command a "Server" line in that channel; the
// linked servers hear of it after the sender.
TEST_F(AccountArmsTest, OwnPasswordChangeAnswersByRouteAndRelaysAfterwards) {
  install_relay();
  add_account("alice", 1, 1);
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  auto sent = execute(password_change(alice.key, "newpass1"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, (Frames{{404, "password changed"}}));
  EXPECT_TRUE(verifies(1, "newpass1"));
  EXPECT_EQ(relay_->seen(), (std::vector<testing::RecordingRelay::Broadcast>{{701, "alice", "newpass1"}}));

  auto routed = execute(password_change(
      alice.key, "newpass2", session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")}));
  EXPECT_EQ(routed.frames, (Frames{{403, "#room Server password changed"}}));
  EXPECT_TRUE(verifies(1, "newpass2"));
}

// The channel line carries the confirmation in the sender's encoding.
TEST_F(AccountArmsTest, RoutedConfirmationIsInTheSendersEncoding) {
  add_account("alice", 1, 1);
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  texts::PackEntries pack;
  const std::string text = "\xE5\xA4\x89\xE6\x9B\xB4";
  pack[{"Main", "SET_PASS_CHANGED"}] = text;
  texts::build_override_table(pack);
  auto routed = execute(password_change(
      alice.key, "newpass3", session_command::ReplyRoute{protocol::SharedBytes::copy_of("#room")}));
  texts::install_override_table(nullptr);
  const auto expected = encoding::encode_cp932(text);
  ASSERT_TRUE(expected);
  EXPECT_EQ(routed.frames, (Frames{{403, "#room Server " + *expected}}));
}

TEST_F(AccountArmsTest, RefusedPasswordChangeIsQuietOnlyForQuietSenders) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(execute(password_change(alice.key, "ab")).frames, (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(execute(password_change(quiet.key, "ab")).frames, Frames{});
  // Nothing changes when the password is the one already held.
  EXPECT_EQ(execute(password_change(alice.key, "loginpw1")).frames, Frames{});
  EXPECT_TRUE(relay_->seen().empty());
}

// Set level, register and unregister check the sender first; the level the
// handler sees is the terminal's, not anything the command says.
TEST_F(AccountArmsTest, PrivilegedAccountArmsTakeTheActorFromTheTerminal) {
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  const auto gone = gone_key();

  const struct {
    SessionCommandKind kind;
    std::uint16_t type;
    std::string_view payload;
  } gone_cases[] = {
      {SessionCommandKind::ClientMessage, 606, "bob elite"},
      {SessionCommandKind::ClientMessage, 10200, "carol secret1 user"},
      {SessionCommandKind::ClientMessage, 8124, "bob"},
  };
  for (const auto& c : gone_cases) {
    auto sent = execute(command_of(c.kind, gone, c.type, c.payload));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    EXPECT_EQ(sent.frames, Frames{});
  }
  EXPECT_EQ(level_of(bob), registry::kLevelUser);

  // A Moderator may not raise anyone above its own level.
  auto sent = execute(command_of(SessionCommandKind::ClientMessage, mod.key, 606, "bob elite"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  ASSERT_TRUE(sent.frames);
  EXPECT_FALSE(sent.frames->empty());
  EXPECT_EQ(level_of(bob), registry::kLevelUser);
}

// A registration the store cannot take (a full disk, here a trigger) is
// answered and changes nothing; the reply is not dropped, so the session
// goes on, and the same command succeeds once the store takes writes again.
TEST_F(AccountArmsTest, ARegistrationTheStoreRefusesIsAnswered) {
  auto elite = log_in("boss", registry::kLevelElite);
  auto quiet = log_in("quiet", registry::kLevelElite, registry::kModeError);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "main.sqlite").c_str(), &db), SQLITE_OK);
  auto exec = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  ASSERT_EQ(exec("CREATE TRIGGER refuse_account BEFORE INSERT ON users "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  auto refused = execute(command_of(SessionCommandKind::ClientMessage, elite.key, 10200, "carol secret1 user"));
  EXPECT_EQ(refused.outcome, CommandOutcome::Done);
  EXPECT_EQ(refused.frames, (Frames{{404, "This server operation is currently unavailable."}}));
  // Without ERROR in its user mode the actor hears nothing, and its session
  // still goes on.
  auto hushed = execute(command_of(SessionCommandKind::ClientMessage, quiet.key, 10200, "carol secret1 user"));
  EXPECT_EQ(hushed.outcome, CommandOutcome::Done);
  EXPECT_EQ(hushed.frames, Frames{});

  ASSERT_EQ(exec("DROP TRIGGER refuse_account"), SQLITE_OK);
  sqlite3_close(db);
  auto stored = execute(command_of(SessionCommandKind::ClientMessage, elite.key, 10200, "carol secret1 user"));
  EXPECT_EQ(stored.outcome, CommandOutcome::Done);
  EXPECT_EQ(stored.frames, Frames{});
  auto again = execute(command_of(SessionCommandKind::ClientMessage, elite.key, 10200, "carol secret1 user"));
  EXPECT_EQ(again.frames, (Frames{{404, "carol already exists"}}));
}

}  // namespace
}  // namespace brellix::commands
