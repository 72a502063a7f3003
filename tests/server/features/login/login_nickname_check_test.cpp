#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"

namespace brellix::features {
namespace {

class NicknameCheckTest : public testing::CommandsTest {
 protected:
  // The answer's message type; 0 when no frame was sent.
  std::uint16_t check(std::string_view payload) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::NicknameCheck;
    command.message = protocol::Message{7, protocol::SharedBytes::copy_of(payload)};
    auto end = run(network()->execute_session_command(std::move(command)));
    EXPECT_EQ(end.outcome, session_command::CommandOutcome::Done);
    auto answer = session_command::answer_as<session_command::NickCheckAnswer>(std::move(end));
    if (!answer) return 0;
    auto frames = testing::split_frames({answer->frame});
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames.empty() || frames[0].payload.empty());
    return frames.empty() ? 0 : frames[0].type;
  }
};

// 8 free, 9 taken (registered or online), 10 invalid; the name is CP932.
TEST_F(NicknameCheckTest, AnswersFreeTakenOrInvalid) {
  add_account("alice", 1, 1, "rightpw1");
  auto carol = log_in("carol", registry::kLevelUser);
  struct Case {
    std::string_view payload;
    std::uint16_t answer;
  };
  const Case cases[] = {
      {"newcomer", 8},
      {"ALICE", 9},      // registered, nobody online
      {"Carol", 9},      // online, not registered
      {"", 10},          // empty
      {"bad*name", 10},  // breaks the name rule
      {"NickServ", 10},  // a reserved word, before any store is asked
      {"\xff\xfe", 10},  // not CP932
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.payload), c.answer) << c.payload;
  (void)carol;
}

TEST_F(NicknameCheckTest, AFailingAccountStoreAnswersTaken) {
  login_auth_->password_gate().close();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(check("newcomer"), 9);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_NICKNAME_CHECK_DEGRADED account=login password verifier is unavailable\n");
}

}  // namespace
}  // namespace brellix::features
