#include <gtest/gtest.h>

#include "server/features/command/commands_fixture.h"

namespace brellix::features {
namespace {

using session_command::PasswordCheckReply;
using session_command::SessionCommandKind;
using Form = PasswordCheckReply::Form;

class PasswordCheckTest : public testing::CommandsTest {
 protected:
  struct Answer {
    Form form = Form::Silent;
    testing::Frames frames;
  };

  Answer check(std::string_view payload, bool logged_in = false) {
    session_command::SessionCommand command;
    command.kind = SessionCommandKind::PasswordCheck;
    command.message = protocol::Message{11, protocol::SharedBytes::copy_of(payload)};
    command.logged_in = logged_in ? 1 : 0;
    auto end = run(network()->execute_session_command(std::move(command)));
    auto* reply = std::get_if<PasswordCheckReply>(&end.answer);
    EXPECT_TRUE(reply);
    Answer answer;
    if (!reply) return answer;
    answer.form = reply->form;
    if (reply->frame) answer.frames = testing::split_frames({*reply->frame});
    return answer;
  }
};

// Only a registered account whose stored password verifies passes; every
// other refusal is the same login-error frame as a wrong password.
TEST_F(PasswordCheckTest, OnlyARegisteredAccountWithItsPasswordPasses) {
  add_account("alice", 1, 1, "rightpw1");
  add_account("nopass", 1, 2);
  auto online = log_in("carol", registry::kLevelUser);
  add_account("carol", 1, 3, "carolpw1");
  const testing::Frames refused{{0, "Invalid user name or password"}};
  struct Case {
    std::string_view payload;
    Form form;
  };
  const Case cases[] = {
      {"alice rightpw1", Form::CheckAnswer},
      {"ALICE rightpw1", Form::CheckAnswer},  // names compare by key
      {"alice wrongpw1", Form::CheckRefusal},
      {"nobody whatever", Form::CheckRefusal},   // no account at all
      {"nopass whatever", Form::CheckRefusal},   // an account without a password
      {"carol carolpw1", Form::CheckRefusal},    // online already
      {"NickServ whatever", Form::CheckRefusal},  // a reserved word
      {"\xff\xff whatever", Form::CheckRefusal},  // not CP932
      {"alice", Form::CheckRefusal},              // malformed
  };
  for (const auto& c : cases) {
    auto answer = check(c.payload);
    EXPECT_EQ(answer.form, c.form) << c.payload;
    if (c.form == Form::CheckAnswer) {
      EXPECT_EQ(answer.frames, (testing::Frames{{12, ""}})) << c.payload;
    } else {
      EXPECT_EQ(answer.frames, refused) << c.payload;
    }
  }
  (void)online;
}

TEST_F(PasswordCheckTest, LoggedInSessionIsToldWithoutAnyCheck) {
  auto answer = check("nobody whatever", true);
  EXPECT_EQ(answer.form, Form::Notice);
  EXPECT_EQ(answer.frames, (testing::Frames{{404, "Already logged in"}}));
}

}  // namespace
}  // namespace brellix::features
