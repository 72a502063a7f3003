#include "features/command/command_executor.h"

#include <gtest/gtest.h>

#include "commands_fixture.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::Frames;

class CommandFrameTest : public testing::CommandsTest {};

// The two prepared error answers and who gets them: a live sender, one who
// switched ERROR off, one whose text flag is set, and one who is gone. Each
// type's refusal answers a payload its parser refused: the speed change's
// is the speed answer, the others' the invalid-arguments answer.
TEST_F(CommandFrameTest, InvalidArgumentsAndInvalidSpeedFollowTheSenderCheck) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  const auto gone = gone_key();
  struct Case {
    std::string_view name;
    std::uint16_t type;
    registry::SessionKey key;
    protocol::Encoding encoding;
    Frames expected;
  };
  std::vector<Case> cases = {
      {"live", 205, alice.key, protocol::Encoding::Cp932, {{404, "Invalid arguments"}}},
      {"utf8", 205, alice.key, protocol::Encoding::Utf8, {{404, "Invalid arguments"}}},
      {"quiet", 205, quiet.key, protocol::Encoding::Cp932, {}},
      {"gone", 205, gone, protocol::Encoding::Cp932, {}},
      // The speed answer ignores the quiet-errors flag.
      {"speed", 700, alice.key, protocol::Encoding::Cp932, {{404, "invalid speed"}}},
      {"speed quiet", 700, quiet.key, protocol::Encoding::Cp932, {{404, "invalid speed"}}},
      {"speed gone", 700, gone, protocol::Encoding::Cp932, {}},
      // An empty 600 names nobody.
      {"speed query", 600, alice.key, protocol::Encoding::Cp932, {{404, "Invalid arguments"}}},
  };
  for (std::uint16_t type : {207, 208, 303, 701, 703, 320, 322, 323, 326, 751, 752, 626, 603, 10121}) {
    cases.push_back({"refused", type, alice.key, protocol::Encoding::Cp932, {{404, "Invalid arguments"}}});
  }
  auto executor = network();
  for (const auto& c : cases) {
    auto command = command_of(SessionCommandKind::RefusedPayload, c.key, c.type);
    command.encoding = c.encoding;
    auto sent = execute(*executor, std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done) << c.name << " " << c.type;
    EXPECT_EQ(sent.frames, std::optional<Frames>(c.expected)) << c.name << " " << c.type;
  }
}

TEST_F(CommandFrameTest, InvalidArgumentsInJapaneseDiffersByTextFlag) {
  auto executor = make_network_executor(runtime(settings::ProtocolLocale::JaJp), services_);
  auto alice = log_in("alice", registry::kLevelUser);
  auto cp932 = execute(*executor, command_of(SessionCommandKind::RefusedPayload, alice.key, 205));
  auto utf8_command = command_of(SessionCommandKind::RefusedPayload, alice.key, 205);
  utf8_command.encoding = protocol::Encoding::Utf8;
  auto utf8 = execute(*executor, std::move(utf8_command));
  ASSERT_TRUE(cp932.frames && utf8.frames);
  ASSERT_EQ(cp932.frames->size(), 1u);
  ASSERT_EQ(utf8.frames->size(), 1u);
  // One Japanese text in two encodings: never the same bytes.
  EXPECT_NE(cp932.frames->front().payload, utf8.frames->front().payload);
  EXPECT_FALSE(utf8.frames->front().payload.empty());
}

// A login has its own command, and without a login record there is nothing
// to answer on.
TEST_F(CommandFrameTest, ALoginWithoutItsRecordIsNotAnswered) {
  auto bare = network();
  SessionCommand login;
  login.kind = SessionCommandKind::RegisteredLogin;
  EXPECT_EQ(run(bare->execute_session_command(std::move(login))).outcome, CommandOutcome::FailedWithoutReply);
}

// Disconnect, muzzle and nuke: the sender is checked before the handler;
// a gone sender gets an empty list and nobody is touched.
TEST_F(CommandFrameTest, ModerationCommandsCheckTheSenderFirst) {
  auto executor = network();
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  const auto gone = gone_key();
  const std::pair<SessionCommandKind, std::uint16_t> kinds[] = {
      {SessionCommandKind::ClientMessage, 610}, {SessionCommandKind::ClientMessage, 611}, {SessionCommandKind::ClientMessage, 622}};
  for (auto [kind, type] : kinds) {
    auto sent = execute(*executor, command_of(kind, gone, type, "bob"));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    EXPECT_EQ(sent.frames, Frames{});
  }
  EXPECT_FALSE(testing::drain(bob).closed);

  // The live sender's level comes from its terminal: a Moderator's kill
  // closes the target.
  auto sent = execute(*executor, command_of(SessionCommandKind::ClientMessage, mod.key, 610, "bob flooding"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  EXPECT_TRUE(sent.frames);
  EXPECT_TRUE(testing::drain(bob).closed);

  // A User's muzzle is refused by the handler and answered.
  auto alice = log_in("alice", registry::kLevelUser);
  auto refused = execute(*executor, command_of(SessionCommandKind::ClientMessage, alice.key, 622, "mod"));
  EXPECT_EQ(refused.frames, (Frames{{404, "permission denied"}}));
}

// Every client message type's handler, every refusal and the channel-query
// probe, from a sender whose terminal is gone (an Admin, so no level check
// would stop a handler): no handler runs. The command ends with an empty
// reply or with none, and the user it names, the registry and the linked
// servers see nothing of it. Some may still answer: those without a sender
// check, a user's link speed (600, "not online"), the server statistics
// (214) and an unreadable transfer notice (218, "wrong number of arguments"
// even without a summary), and those whose handler checks the sender itself
// and refuses (701, 821, 822). The refusals of 207 and 700, which answer
// without a sender, the engine's own repeated login and the forwarded share
// traffic have their own tests.
TEST_F(CommandFrameTest, NoHandlerRunsForAGoneSender) {
  install_relay();
  auto bob = log_in("bob", registry::kLevelUser);
  auto mod = log_in("mod", registry::kLevelModerator);
  const auto gone = gone_key();
  const auto terminals_before = registry_->count_terminals();
  auto executor = network();
  // One type of each handler.
  constexpr std::uint16_t kHandled[] = {
      701,   753,   606,  610,  622,   611,   10100, 10200, 8124,  8125, 8120, 652,  10203, 821,   822,   612,
      207,   600,   10119, 214, 10115, 10118, 801,   8109,  810,   8126, 8127, 800,  8128,  8119,  827,   830,
      831,   8115,  8122, 8123, 8105,  10112, 10120, 750,   700,   703,  613,  617,  400,   401,   430,   432,
      829,   823,   826,  410,  402,   824,   8118,  10208, 10204, 420,  10209, 10207, 8114, 820, 10211, 205,
      8121,  627,   628,  320,  751,   10500, 626,   203,   619,   640,  621,  603,  10121, 218};
  // The refusals that check their sender.
  constexpr std::uint16_t kRefused[] = {203, 619, 640, 10121};
  struct Case {
    SessionCommandKind kind;
    std::uint16_t type;
  };
  std::vector<Case> cases;
  for (std::uint16_t type : kHandled) cases.push_back({SessionCommandKind::ClientMessage, type});
  for (std::uint16_t type : kRefused) cases.push_back({SessionCommandKind::RefusedPayload, type});
  cases.push_back({SessionCommandKind::PasswordCheck, 0});
  cases.push_back({SessionCommandKind::ChannelMembershipQuery, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << session_command::kind_name(c.kind) << " " << c.type);
    const std::string_view payload = c.type == 402 ? "#main >kill bob" : "bob 9";
    auto sent = execute(*executor, command_of(c.kind, gone, c.type, payload));
    EXPECT_TRUE(sent.outcome == CommandOutcome::Done || sent.outcome == CommandOutcome::FailedWithoutReply)
        << static_cast<int>(sent.outcome);
    const bool unchecked = c.kind == SessionCommandKind::ClientMessage &&
                           (c.type == 600 || c.type == 214 || c.type == 218 || c.type == 701 || c.type == 821 ||
                            c.type == 822);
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
}  // namespace brellix::features
