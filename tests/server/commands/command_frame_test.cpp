#include "commands/command_executor.h"

#include <gtest/gtest.h>

#include "../handlers/handlers_fixture.h"
#include "runtime/oneshot.h"

namespace brellix::commands {
namespace {

using handlers::testing::Frame;
using session_command::CommandOutcome;
using session_command::SessionCommand;
using session_command::SessionCommandKind;
using Frames = std::vector<Frame>;

// "あ" in UTF-8: a text flag set on the command turns the reply into UTF-8.
class CommandFrameTest : public handlers::testing::HandlersTest {
 protected:
  struct Sent {
    CommandOutcome outcome = CommandOutcome::Done;
    // Nothing: the reply sender was dropped unsent.
    std::optional<Frames> frames;
  };

  static SessionCommand command_of(SessionCommandKind kind, const registry::SessionKey& key, std::uint16_t type = 0,
                                   std::string_view payload = {}) {
    SessionCommand command;
    command.kind = kind;
    command.session = key;
    command.message = protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
    return command;
  }

  Sent execute(session_command::CommandExecutor& executor, SessionCommand command) {
    auto [sender, receiver] = runtime::make_oneshot<session_command::FrameList>();
    command.reply = std::move(sender);
    Sent sent;
    sent.outcome = run(executor.execute_session_command(std::move(command)));
    if (auto frames = receiver.try_receive()) sent.frames = handlers::testing::split_frames(*frames);
    return sent;
  }

  std::shared_ptr<session_command::CommandExecutor> network(
      std::shared_ptr<session_command::CommandExecutor> pending = nullptr) {
    return make_network_executor(runtime(), ExecutorServices{std::move(pending)});
  }

  // A session key that no terminal holds.
  registry::SessionKey gone_key() {
    auto gone = log_in("gone", registry::kLevelUser);
    EXPECT_TRUE(registry_->withdraw_terminal(gone.key));
    return gone.key;
  }
};

TEST_F(CommandFrameTest, RefusedConnectionEndsAtOnceWithoutAReply) {
  auto executor = network();
  SessionCommand command;
  command.kind = SessionCommandKind::RefusedConnection;
  EXPECT_EQ(run(executor->execute_session_command(std::move(command))), CommandOutcome::Done);
}

// The two prepared error answers and who gets them: a live sender, one who
// switched ERROR off, one whose text flag is set, and one who is gone.
TEST_F(CommandFrameTest, InvalidArgumentsAndInvalidSpeedFollowTheSenderCheck) {
  auto executor = network();
  auto alice = log_in("alice", registry::kLevelUser);
  auto quiet = log_in("quiet", registry::kLevelUser, registry::kModeError);
  const auto gone = gone_key();
  struct Case {
    std::string_view name;
    SessionCommandKind kind;
    registry::SessionKey key;
    std::uint8_t utf8;
    Frames expected;
  };
  const Case cases[] = {
      {"live", SessionCommandKind::InvalidArgumentsReply, alice.key, 0, {{404, "Invalid arguments"}}},
      {"utf8", SessionCommandKind::InvalidArgumentsReply, alice.key, 1, {{404, "Invalid arguments"}}},
      {"quiet", SessionCommandKind::InvalidArgumentsReply, quiet.key, 0, {}},
      {"gone", SessionCommandKind::InvalidArgumentsReply, gone, 0, {}},
      // The speed answer ignores the quiet-errors flag.
      {"speed", SessionCommandKind::InvalidSpeed, alice.key, 0, {{404, "invalid speed"}}},
      {"speed quiet", SessionCommandKind::InvalidSpeed, quiet.key, 0, {{404, "invalid speed"}}},
      {"speed gone", SessionCommandKind::InvalidSpeed, gone, 0, {}},
  };
  for (const auto& c : cases) {
    auto command = command_of(c.kind, c.key);
    command.utf8 = c.utf8;
    auto sent = execute(*executor, std::move(command));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done) << c.name;
    ASSERT_TRUE(sent.frames) << c.name;
    EXPECT_EQ(*sent.frames, c.expected) << c.name;
  }
}

TEST_F(CommandFrameTest, InvalidArgumentsInJapaneseDiffersByTextFlag) {
  settings::ProtocolLocale locale = settings::ProtocolLocale::JaJp;
  effects::CommandRuntimeBuilder builder;
  builder.server_name("srv").registry(registry_, egress_).settings(settings_).locale(locale);
  auto executor = make_network_executor(builder.build(), {});
  auto alice = log_in("alice", registry::kLevelUser);
  auto cp932 = execute(*executor, command_of(SessionCommandKind::InvalidArgumentsReply, alice.key));
  auto utf8_command = command_of(SessionCommandKind::InvalidArgumentsReply, alice.key);
  utf8_command.utf8 = 1;
  auto utf8 = execute(*executor, std::move(utf8_command));
  ASSERT_TRUE(cp932.frames && utf8.frames);
  ASSERT_EQ(cp932.frames->size(), 1u);
  ASSERT_EQ(utf8.frames->size(), 1u);
  // The same text in two encodings: never the same bytes once it is not ASCII.
  EXPECT_NE(cp932.frames->front().payload, utf8.frames->front().payload);
  EXPECT_FALSE(utf8.frames->front().payload.empty());
}

// Kinds whose arms are elsewhere reach the pending-arms executor with their
// reply; without one they get the empty answer, and a login is refused as an
// infrastructure failure.
TEST_F(CommandFrameTest, PendingKindsGoToTheirSeam) {
  auto alice = log_in("alice", registry::kLevelUser);
  auto recorder = std::make_shared<handlers::testing::RecordingExecutor>();
  recorder->answer = {protocol::encode_frame({404, protocol::SharedBytes::copy_of("from seam")}, 100).value()};
  auto executor = network(recorder);
  auto sent = execute(*executor, command_of(SessionCommandKind::Whois, alice.key, 603, "bob"));
  EXPECT_EQ(sent.frames, (Frames{{404, "from seam"}}));
  ASSERT_EQ(recorder->seen().size(), 1u);
  EXPECT_EQ(recorder->seen()[0].kind, SessionCommandKind::Whois);
  EXPECT_EQ(recorder->seen()[0].payload, "bob");

  auto bare = network();
  EXPECT_EQ(execute(*bare, command_of(SessionCommandKind::Whois, alice.key, 603, "bob")).frames, Frames{});
  SessionCommand login;
  login.kind = SessionCommandKind::RegisteredLogin;
  EXPECT_EQ(run(bare->execute_session_command(std::move(login))),
            session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure));
}

// Disconnect, muzzle and nuke: the sender is checked before the handler;
// a gone sender gets an empty list and nobody is touched.
TEST_F(CommandFrameTest, ModerationArmsCheckTheSenderFirst) {
  auto executor = network();
  auto mod = log_in("mod", registry::kLevelModerator);
  auto bob = log_in("bob", registry::kLevelUser);
  const auto gone = gone_key();
  for (auto kind : {SessionCommandKind::KillUser, SessionCommandKind::NukeUser}) {
    auto sent = execute(*executor, command_of(kind, gone, kind == SessionCommandKind::KillUser ? 610 : 611, "bob"));
    EXPECT_EQ(sent.outcome, CommandOutcome::Done);
    EXPECT_EQ(sent.frames, Frames{});
  }
  EXPECT_TRUE(bob.open->load());

  // The live sender's level comes from its terminal: a Moderator's kill
  // closes the target.
  auto sent = execute(*executor, command_of(SessionCommandKind::KillUser, mod.key, 610, "bob flooding"));
  EXPECT_EQ(sent.outcome, CommandOutcome::Done);
  ASSERT_TRUE(sent.frames);
  bool closed = false;
  while (auto item = bob.outbound.try_receive()) closed |= std::holds_alternative<registry::FramesThenCloseItem>(*item);
  EXPECT_TRUE(closed);

  // A User's muzzle is refused by the handler and answered.
  auto alice = log_in("alice", registry::kLevelUser);
  auto refused = execute(*executor, command_of(SessionCommandKind::Muzzle, alice.key, 622, "mod"));
  EXPECT_EQ(refused.frames, (Frames{{404, "permission denied"}}));
}

}  // namespace
}  // namespace brellix::commands
