#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/features/command/commands_fixture.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommandKind;
using testing::Frames;

class AccountCommandsTest : public testing::CommandsTest {};

// Set level, register and unregister check the sender first; the level the
// handler sees is the terminal's, not anything the command says.
TEST_F(AccountCommandsTest, PrivilegedAccountCommandsTakeTheActorFromTheTerminal) {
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

// A set level that stops without a reply (here the target logs out while the
// links are asked, as a client closing right after the change does) answers
// with no frames; the reply is not dropped, so the actor's session goes on.
TEST_F(AccountCommandsTest, ASetLevelThatStopsWithoutAReplyKeepsTheActorsSession) {
  install_relay();
  auto admin = log_in("admin", registry::kLevelAdmin);
  auto target = log_in("target", registry::kLevelUser);
  relay_->during_list = [&] { (void)registry_->withdraw_terminal(target.key); };
  auto sent = execute(command_of(SessionCommandKind::ClientMessage, admin.key, 606, "target moderator"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_EQ(sent.frames, Frames{});
}

// A registration the store cannot take (a full disk, here a trigger) is
// answered and changes nothing; the reply is not dropped, so the session
// goes on, and the same command succeeds once the store takes writes again.
TEST_F(AccountCommandsTest, ARegistrationTheStoreRefusesIsAnswered) {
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
}  // namespace brellix::features
