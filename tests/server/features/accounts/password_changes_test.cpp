#include "features/accounts/password_changes.h"

#include <gtest/gtest.h>

#include "encoding/cp932.h"
#include "persistence/accounts/registered_accounts.h"
#include "server/features/command/commands_fixture.h"
#include "testkit/database_runtime_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using Kind = OwnPasswordChange::Kind;
using testing::DatabaseFrame;

class PasswordChangesTest : public testing::HandlersTest {
 protected:
  OwnPasswordChange change(const testing::DatabaseTerminal& terminal, std::string_view password) {
    return run(change_own_password(runtime(), terminal.key, protocol::SharedBytes::copy_of(password), protocol::Encoding::Cp932));
  }

  std::vector<DatabaseFrame> alter(const testing::DatabaseTerminal& actor, std::string name, registry::UserLevel level,
                           std::string_view target, std::string_view password) {
    AlterPasswordRequest request{protocol::SharedBytes::copy_of(target), protocol::SharedBytes::copy_of(password),
                                 protocol::SharedBytes::copy_of(std::string(target) + " " + std::string(password))};
    auto rt = runtime();
    auto frames = prepare_password_frames(rt);
    ActorIdentity identity{features::CommandActor::local(actor.key), std::move(name), level, std::nullopt};
    return testing::split_database_frames(run(alter_user_password(rt, identity, true, protocol::Encoding::Cp932, request, frames)));
  }

  bool verifies(std::uint8_t id_byte, std::string_view password) {
    persistence::Blob id(16, 0);
    id[0] = 0x42;
    id[15] = id_byte;
    auto checked = persistence::verify_login_password(*database_, id, password);
    return checked && *checked == persistence::LoginPasswordCheck::Match;
  }
};

TEST_F(PasswordChangesTest, OwnPasswordRules) {
  auto alice = log_in("alice", registry::kLevelUser);
  struct Case {
    std::string password;
    Kind expected;
  };
  const Case cases[] = {
      {"ab", Kind::Refused},                    // below the minimum length
      {"ALICE", Kind::Refused},                 // the user name
      {"tab\there", Kind::Refused},             // a control byte
      {std::string(1025, 'x'), Kind::Refused},  // too long
      {"loginpw1", Kind::None},                 // what the session logged in with
      {"newpass1", Kind::Changed},
  };
  for (const auto& c : cases) {
    auto result = change(alice, c.password);
    EXPECT_EQ(result.kind, c.expected) << c.password.substr(0, 12);
    EXPECT_TRUE(result.reply);
  }
  EXPECT_EQ(change(alice, "newpass1").kind, Kind::None);
}

TEST_F(PasswordChangesTest, RegisteredUsersChangeTheirAccountAndTheRelayCarriesIt) {
  install_relay();
  add_account("alice", 1, 1);
  auto alice = log_in("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 1);
  auto result = change(alice, "newpass1");
  ASSERT_EQ(result.kind, Kind::Changed);
  EXPECT_EQ(result.name, "alice");
  EXPECT_TRUE(verifies(1, "newpass1"));
  EXPECT_EQ(change(alice, "newpass1").kind, Kind::None);  // already stored

  run(relay_password_change(runtime(), result.name, protocol::SharedBytes::copy_of("newpass1"), protocol::Encoding::Cp932));
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{{701, "alice", "newpass1"}}));
}

// The rank refusal is the one "permission denied" text: a pack's text goes
// out as written, braces included.
TEST_F(PasswordChangesTest, AlterPasswordRefusalSendsThePackTextAsWritten) {
  add_account("bob", 1, 2);
  auto mod = log_in("mod", registry::kLevelModerator);
  texts::PackEntries pack;
  pack[{"Main", "PERMISSION_DENIED_BODY"}] = "denied {here}";
  texts::build_override_table(pack);
  auto refused = alter(mod, "mod", registry::kLevelModerator, "bob", "x");
  texts::install_override_table(nullptr);
  EXPECT_EQ(refused, (std::vector<DatabaseFrame>{{404, "denied {here}"}}));
}

TEST_F(PasswordChangesTest, AlterPasswordChecksRankAndTarget) {
  install_relay();
  add_account("bob", 1, 2);
  add_account("root", 3, 3);
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto mod = log_in("mod", registry::kLevelModerator);
  auto other_admin = log_in("root", registry::kLevelAdmin, 0, protocol::Encoding::Cp932, 3);
  auto op = log_in("op", registry::kLevelElite);

  EXPECT_EQ(alter(mod, "mod", registry::kLevelModerator, "bob", "x"), (std::vector<DatabaseFrame>{{404, "permission denied"}}));
  EXPECT_EQ(alter(admin, "admin", registry::kLevelAdmin, "root", "x"),
            (std::vector<DatabaseFrame>{{404, "alter password failed: permission denied"}}));
  EXPECT_EQ(alter(admin, "admin", registry::kLevelAdmin, "ghost", "x"),
            (std::vector<DatabaseFrame>{{404, "user ghost is not online"}}));
  EXPECT_EQ(alter(admin, "admin", registry::kLevelAdmin, "bob", "tab\t"), (std::vector<DatabaseFrame>{{404, "wrong number of arguments"}}));
  EXPECT_TRUE(relay_->broadcasts.empty());

  // A one-character password is fine here; offline Bob's account takes it.
  EXPECT_TRUE(alter(admin, "admin", registry::kLevelAdmin, "bob", "z").empty());
  EXPECT_TRUE(verifies(2, "z"));
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{{753, "admin", "bob z"}}));
  auto notices = testing::drain_database(op);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].payload.starts_with("admin changed bob's password")) << notices[0].payload;
}

}  // namespace
}  // namespace brellix::features

// The own password change as a session command: its answer by route and
// encoding, and the relay after the answer.
namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::Frames;

class OwnPasswordCommandTest : public testing::CommandsTest {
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
TEST_F(OwnPasswordCommandTest, OwnPasswordChangeAnswersByRouteAndRelaysAfterwards) {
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
TEST_F(OwnPasswordCommandTest, RoutedConfirmationIsInTheSendersEncoding) {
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

TEST_F(OwnPasswordCommandTest, RefusedPasswordChangeIsQuietOnlyForQuietSenders) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  EXPECT_EQ(execute(password_change(alice.key, "ab")).frames, (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(execute(password_change(quiet.key, "ab")).frames, Frames{});
  // Nothing changes when the password is the one already held.
  EXPECT_EQ(execute(password_change(alice.key, "loginpw1")).frames, Frames{});
  EXPECT_TRUE(relay_->seen().empty());
}

}  // namespace
}  // namespace brellix::features
