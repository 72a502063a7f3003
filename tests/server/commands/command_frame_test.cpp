#include "commands/command_executor.h"

#include <gtest/gtest.h>

#include "commands_fixture.h"

namespace brellix::commands {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::Frames;

class CommandFrameTest : public testing::CommandsTest {};

TEST_F(CommandFrameTest, RefusedConnectionEndsAtOnceWithoutAReply) {
  auto executor = network();
  SessionCommand command;
  command.kind = SessionCommandKind::RefusedConnection;
  EXPECT_EQ(run(executor->execute_session_command(std::move(command))), CommandOutcome::Done);
}

// The two prepared error answers and who gets them: a live sender, one who
// switched ERROR off, one whose text flag is set, and one who is gone.
TEST_F(CommandFrameTest, InvalidArgumentsAndInvalidSpeedFollowTheSenderCheck) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  const auto gone = gone_key();
  struct Case {
    std::string_view name;
    SessionCommandKind kind;
    registry::SessionKey key;
    protocol::Encoding encoding;
    Frames expected;
  };
  const Case cases[] = {
      {"live", SessionCommandKind::InvalidArgumentsReply, alice.key, protocol::Encoding::Cp932, {{404, "Invalid arguments"}}},
      {"utf8", SessionCommandKind::InvalidArgumentsReply, alice.key, protocol::Encoding::Utf8, {{404, "Invalid arguments"}}},
      {"quiet", SessionCommandKind::InvalidArgumentsReply, quiet.key, protocol::Encoding::Cp932, {}},
      {"gone", SessionCommandKind::InvalidArgumentsReply, gone, protocol::Encoding::Cp932, {}},
      // The speed answer ignores the quiet-errors flag.
      {"speed", SessionCommandKind::InvalidSpeed, alice.key, protocol::Encoding::Cp932, {{404, "invalid speed"}}},
      {"speed quiet", SessionCommandKind::InvalidSpeed, quiet.key, protocol::Encoding::Cp932, {{404, "invalid speed"}}},
      {"speed gone", SessionCommandKind::InvalidSpeed, gone, protocol::Encoding::Cp932, {}},
  };
  auto executor = network();
  for (const auto& c : cases) {
    auto command = command_of(c.kind, c.key);
    command.encoding = c.encoding;
    auto sent = execute(*executor, std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done) << c.name;
    EXPECT_EQ(sent.frames, std::optional<Frames>(c.expected)) << c.name;
  }
}

TEST_F(CommandFrameTest, InvalidArgumentsInJapaneseDiffersByTextFlag) {
  auto executor = make_network_executor(runtime(settings::ProtocolLocale::JaJp), {});
  auto alice = log_in("alice", registry::kLevelUser);
  auto cp932 = execute(*executor, command_of(SessionCommandKind::InvalidArgumentsReply, alice.key));
  auto utf8_command = command_of(SessionCommandKind::InvalidArgumentsReply, alice.key);
  utf8_command.encoding = protocol::Encoding::Utf8;
  auto utf8 = execute(*executor, std::move(utf8_command));
  ASSERT_TRUE(cp932.frames && utf8.frames);
  ASSERT_EQ(cp932.frames->size(), 1u);
  ASSERT_EQ(utf8.frames->size(), 1u);
  // One Japanese text in two encodings: never the same bytes.
  EXPECT_NE(cp932.frames->front().payload, utf8.frames->front().payload);
  EXPECT_FALSE(utf8.frames->front().payload.empty());
}

// An executor built without the services of a kind answers its commands
// with the empty form of their reply, and the user they name hears nothing;
// a login has its own arm, and without a login record there is nothing to
// answer on.
TEST_F(CommandFrameTest, KindsWithoutTheirServiceGetTheEmptyAnswer) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto bob = log_in("bob", registry::kLevelUser);
  auto bare = network();
  const std::pair<SessionCommandKind, std::uint16_t> kinds[] = {{SessionCommandKind::ShareMessage, 200},
                                                                {SessionCommandKind::PrivateMessage, 205}};
  for (auto [kind, type] : kinds) {
    SCOPED_TRACE(session_command::kind_name(kind));
    auto sent = execute(*bare, command_of(kind, alice.key, type, "bob hello"));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    EXPECT_EQ(sent.frames, Frames{});
  }
  EXPECT_EQ(testing::drain(bob).frames, Frames{});
  SessionCommand login;
  login.kind = SessionCommandKind::RegisteredLogin;
  EXPECT_EQ(run(bare->execute_session_command(std::move(login))), CommandOutcome::FailedWithoutReply);
}

// Disconnect, muzzle and nuke: the sender is checked before the handler;
// a gone sender gets an empty list and nobody is touched.
TEST_F(CommandFrameTest, ModerationArmsCheckTheSenderFirst) {
  auto executor = network();
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  const auto gone = gone_key();
  const std::pair<SessionCommandKind, std::uint16_t> kinds[] = {
      {SessionCommandKind::KillUser, 610}, {SessionCommandKind::NukeUser, 611}, {SessionCommandKind::Muzzle, 622}};
  for (auto [kind, type] : kinds) {
    auto sent = execute(*executor, command_of(kind, gone, type, "bob"));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    EXPECT_EQ(sent.frames, Frames{});
  }
  EXPECT_FALSE(testing::drain(bob).closed);

  // The live sender's level comes from its terminal: a Moderator's kill
  // closes the target.
  auto sent = execute(*executor, command_of(SessionCommandKind::KillUser, mod.key, 610, "bob flooding"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_TRUE(sent.frames);
  EXPECT_TRUE(testing::drain(bob).closed);

  // A User's muzzle is refused by the handler and answered.
  auto alice = log_in("alice", registry::kLevelUser);
  auto refused = execute(*executor, command_of(SessionCommandKind::Muzzle, alice.key, 622, "mod"));
  EXPECT_EQ(refused.frames, (Frames{{404, "permission denied"}}));
}

// Every client command kind from a sender whose terminal is gone (an Admin,
// so no level check would stop a handler): no handler runs. The command
// ends with an empty reply or with none, and the user it names, the
// registry and the linked servers see nothing of it. Some kinds may still
// answer: those without a sender check, a user's link speed (22, "not
// online"), the server statistics (24) and an unreadable transfer notice
// (89, "wrong number of arguments" even without a summary), and those whose
// handler checks the sender itself and refuses (3, 16, 17).
TEST_F(CommandFrameTest, NoKindRunsItsHandlerForAGoneSender) {
  install_relay();
  auto bob = log_in("bob", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const auto gone = gone_key();
  const auto terminals_before = registry_->count_terminals();
  auto executor = network();
  for (int tag = 2; tag < 90; ++tag) {
    const auto kind = static_cast<SessionCommandKind>(tag);
    // Answered without a sender (20, 21), the engine's own kinds (76) and
    // the forwarded share traffic (78) have their own tests.
    if (kind == SessionCommandKind::InvalidArgumentsReply || kind == SessionCommandKind::InvalidSpeed ||
        kind == SessionCommandKind::RepeatedLogin || kind == SessionCommandKind::ShareMessage) {
      continue;
    }
    SCOPED_TRACE(session_command::kind_name(kind));
    const std::string_view payload = kind == SessionCommandKind::ChannelPublicMessage ? "#main >kill bob" : "bob 9";
    auto sent = execute(*executor, command_of(kind, gone, 0, payload));
    EXPECT_TRUE(sent.outcome == CommandOutcome::Done || sent.outcome == CommandOutcome::FailedWithoutReply)
        << static_cast<int>(sent.outcome);
    const bool unchecked = kind == SessionCommandKind::UserSpeedQuery || kind == SessionCommandKind::ServerStats ||
                           kind == SessionCommandKind::TransferCountUpdate ||
                           kind == SessionCommandKind::ChangePassword || kind == SessionCommandKind::RedirectUser ||
                           kind == SessionCommandKind::CycleUser;
    if (sent.frames && !unchecked) {
      EXPECT_EQ(*sent.frames, Frames{});
    }
    auto told = testing::drain(bob);
    EXPECT_EQ(told.frames, Frames{});
    EXPECT_FALSE(told.closed);
    EXPECT_EQ(testing::drain(mod).frames, Frames{});
    const auto relayed = relay_->seen();
    EXPECT_TRUE(relayed.empty()) << relayed.front().type << " " << relayed.front().payload;
  }
  EXPECT_EQ(registry_->count_terminals(), terminals_before);
}

}  // namespace
}  // namespace brellix::commands
