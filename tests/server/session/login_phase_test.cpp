// The login phase over a loopback socket: refusals, checks before login, the
// login request and the completion of an accepted or refused login.
#include <gtest/gtest.h>

#include "session_harness.h"

namespace brellix::session {
namespace {

using testing::Kind;
using testing::SessionHarness;
using testing::SessionOptions;

TEST(LoginPhase, StopRaisedBeforeStartEndsWithShutdownWithoutReading) {
  SessionOptions options;
  options.stop_at_start = true;
  SessionHarness session(options);
  EXPECT_EQ(session.outcome(), close::Shutdown);
  EXPECT_TRUE(session.closed_by_server());
}

TEST(LoginPhase, FirstFrameRefusals) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    SessionCloseReason expected;
  };
  const Case cases[] = {
      {205, "bob hi", SessionCloseReason::rejected(LoginFrameError::wrong_message_type(205))},
      {6, "alice pw 0 x 0", SessionCloseReason::rejected(LoginFrameError::wrong_message_type(6))},
      {4, "", SessionCloseReason::rejected(LoginFrameError::wrong_message_type(4))},
      {2, "alice", SessionCloseReason::rejected(LoginFrameError::malformed_login())},
  };
  for (const auto& c : cases) {
    SessionHarness session;
    session.send(c.type, c.payload);
    EXPECT_EQ(session.outcome(), c.expected) << c.type;
  }
}

TEST(LoginPhase, AnswersBeforeLoginAndDropsShareTypes) {
  SessionHarness session;
  session.send(215, "");
  auto answer = session.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, 217);
  EXPECT_TRUE(answer->payload.empty());
  // Ignored and share types reach nobody before the login.
  session.send(702, "x");
  session.send(100, "\"a.mp3\" 0 1 2 3 4");
  session.send(7, "bob");
  auto check = session.next_command();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, Kind::NicknameCheck);
  EXPECT_EQ(check->message.payload, "bob");
  check->answer(session_command::NickCheckAnswer{testing::frame(8, "bob")});
  auto reply = session.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message_type, 8);
}

TEST(LoginPhase, PasswordChecksByReplyForm) {
  using Form = session_command::PasswordCheckReply::Form;
  SessionHarness session;
  // A single field is dropped without any command.
  session.send(11, "alice");
  session.send(11, "alice pw");
  auto first = session.next_command();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::PasswordCheck);
  EXPECT_EQ(first->logged_in, 0);
  first->answer(session_command::PasswordCheckReply{Form::CheckAnswer, testing::frame(12, "ok")});
  ASSERT_EQ(session.receive()->message_type, 12);

  session.send(11, "alice wrong");
  auto second = session.next_command();
  ASSERT_TRUE(second);
  second->answer(session_command::PasswordCheckReply{Form::CheckRefusal, testing::frame(13, "no")});
  ASSERT_EQ(session.receive()->message_type, 13);
  EXPECT_EQ(session.outcome(), SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword));
}

TEST(LoginPhase, LoginRequestCarriesTheLabelAndIdentity) {
  SessionHarness session;
  session.send(2, "alice secret 6699 \"   A client label that is longer than thirty-two   \" 7");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  ASSERT_EQ(command->kind, Kind::RegisteredLogin);
  ASSERT_TRUE(command->login);
  const auto& request = *command->login;
  EXPECT_EQ(request.identity.client_label, "A client label that is longer th");
  EXPECT_EQ(request.identity.identity_text, "brellix");
  EXPECT_EQ(request.identity.peer.ip_text(), "127.0.0.1");
  EXPECT_EQ(request.login.nick, "alice");
  EXPECT_EQ(request.login.link_speed, 7);
  (void)command->login->reply.send(session_command::LoginRejected{RegisteredLoginRejection::AccountDisabled});
  EXPECT_EQ(session.outcome(),
            SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::AccountDisabled));
}

TEST(LoginPhase, LabelThatCannotBeDecodedOrHasControlsIsInvalid) {
  for (std::string label : {std::string("\"bad \x81\""), std::string("\"tab\there\"")}) {
    SessionHarness session;
    session.send(2, "alice secret 6699 " + label + " 7");
    EXPECT_EQ(session.outcome(),
              SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::InvalidLogin));
    EXPECT_FALSE(session.next_command(std::chrono::milliseconds(50)));
  }
}

TEST(LoginPhase, MissingSettingsRefusesAsInfrastructure) {
  SessionOptions options;
  options.with_settings = false;
  SessionHarness session(options);
  session.send(2, testing::login_payload());
  EXPECT_EQ(session.outcome(),
            SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::Infrastructure));
}

TEST(LoginPhase, RefusalWithNoticeWritesTheFrameFirst) {
  SessionHarness session;
  session.send(2, testing::login_payload());
  auto command = session.next_command();
  ASSERT_TRUE(command);
  (void)command->login->reply.send(
      session_command::LoginRejectedWithNotice{testing::frame(0, "Invalid user name or password"),
                                               RegisteredLoginRejection::WrongPassword});
  auto notice = session.receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->message_type, 0);
  EXPECT_EQ(session.outcome(), SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword));
}

TEST(LoginPhase, DroppedAuthenticationReplyAndTimeouts) {
  {
    SessionHarness session;
    session.send(2, testing::login_payload());
    auto command = session.next_command();
    ASSERT_TRUE(command);
    ::testing::internal::CaptureStderr();
    command.reset();  // the login side drops its reply sender
    EXPECT_EQ(session.outcome(), close::AuthenticationChannelClosed);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "BRELLIX_LOGIN_SESSION_ENDED user=- ip=127.0.0.1 before=answer end=AuthenticationChannelClosed"),
              std::string::npos);
  }
  {
    // No answer before the deadline: LoginTimeout, and the ended line.
    SessionHarness session;
    session.send(2, testing::login_payload());
    auto command = session.next_command();
    ASSERT_TRUE(command);
    ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
    session.clock().advance(std::chrono::seconds(30));
    EXPECT_EQ(session.outcome(), close::LoginTimeout);
  }
  {
    // A deadline handed over by classification replaces the first-frame
    // timeout and goes with the login request.
    SessionOptions options;
    options.login_deadline_in = std::chrono::seconds(5);
    SessionHarness session(options);
    const auto handed = session.clock().now() + std::chrono::seconds(5);
    session.send(2, testing::login_payload());
    auto command = session.next_command();
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->login);
    EXPECT_EQ(command->login->deadline, handed);
    ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
    session.clock().advance(std::chrono::seconds(4));
    EXPECT_FALSE(session.closed_by_server());
    session.clock().advance(std::chrono::seconds(1));
    EXPECT_EQ(session.outcome(), close::LoginTimeout);
  }
  {
    // Nothing sent at all.
    SessionHarness session;
    ASSERT_TRUE(session.clock().wait_for_timers(1, testing::kHangLimit));
    session.clock().advance(std::chrono::seconds(29));
    EXPECT_FALSE(session.closed_by_server());
    session.clock().advance(std::chrono::seconds(1));
    EXPECT_EQ(session.outcome(), close::LoginTimeout);
  }
}

TEST(LoginPhase, AcceptedLoginWritesWelcomeFramesAndGoesOnline) {
  SessionHarness session;
  session_command::WelcomeFrames welcome;
  welcome.first = testing::frame(3, "alice@example");
  welcome.second = testing::frame(621, "motd 1");
  welcome.third = testing::frame(621, "motd 2");
  welcome.list = {testing::frame(621, "motd 3")};
  welcome.last = testing::frame(621, "last");
  auto log = session.log_in("alice", std::move(welcome));
  ASSERT_TRUE(log);
  for (std::string expected : {"alice@example", "motd 1", "motd 2", "motd 3", "last"}) {
    auto frame = session.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, expected);
  }
  // Online: a 4 is echoed now.
  session.send(4, "ping");
  auto echo = session.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->message_type, 4);
  EXPECT_EQ(echo->payload, "ping");
  EXPECT_TRUE(session.terminal_listed());
  session.close_client();
  EXPECT_EQ(session.outcome(), close::PeerClosed);
  // The session's end cleaned its terminal out of the registry.
  EXPECT_FALSE(session.terminal_listed());
}

TEST(LoginPhase, SkipFlagWritesOnlyFirstAndLast) {
  SessionHarness session;
  session_command::WelcomeFrames welcome;
  welcome.first = testing::frame(3, "first");
  welcome.second = testing::frame(621, "second");
  welcome.list = {testing::frame(621, "listed")};
  welcome.last = testing::frame(621, "last");
  welcome.skip = true;
  ASSERT_TRUE(session.log_in("alice", std::move(welcome)));
  EXPECT_EQ(session.receive()->payload, "first");
  EXPECT_EQ(session.receive()->payload, "last");
}

TEST(LoginPhase, FramesSentDuringAuthenticationWaitForTheReply) {
  SessionHarness session;
  session.send(2, testing::login_payload());
  session.send(4, "early");
  auto command = session.next_command();
  ASSERT_TRUE(command);
  EXPECT_FALSE(session.receive());  // nothing is decoded while authenticating
  session_command::LoginAccepted accepted;
  accepted.session_key = registry::SessionKey{registry::SessionId::random(), 1};
  accepted.user_name = "alice";
  (void)command->login->reply.send(std::move(accepted));
  auto echo = session.receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "early");
}

// The login's own parts are gone once it is accepted: bytes read ahead
// before the session started (the whole login and a frame after it, part of
// the login, none) are all decoded, in order, across that point, and the
// hook that frees the place of a connection not yet logged in runs once, at
// the accepted reply and not before.
TEST(LoginPhase, ReadAheadBytesAndTheLoginHookAcrossTheAcceptedLogin) {
  const std::string login(testing::frame(2, testing::login_payload()).view());
  const std::string early(testing::frame(4, "early").view());
  struct Case {
    std::string_view name;
    std::string read_ahead;  // handed over with the connection
    std::string sent;        // written by the client once the session runs
  };
  const Case cases[] = {
      {"login and a frame after it", login + early, ""},
      {"part of the login", login.substr(0, 5), login.substr(5) + early},
      {"nothing", "", login + early},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> told{0};
    SessionOptions options;
    options.already_read.assign(c.read_ahead.begin(), c.read_ahead.end());
    options.logged_in = [&told] { ++told; };
    SessionHarness session(options);
    if (!c.sent.empty()) session.send_bytes(c.sent);
    session_command::WelcomeFrames welcome;
    welcome.first = testing::frame(3, "alice");
    EXPECT_EQ(told.load(), 0);
    ASSERT_TRUE(session.accept_login("alice", std::move(welcome)));
    auto first = session.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "alice");
    EXPECT_EQ(told.load(), 1);
    auto echo = session.receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "early");
    session.send(4, "late");
    auto late = session.receive();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->payload, "late");
    session.close_client();
    EXPECT_EQ(session.outcome(), close::PeerClosed);
    EXPECT_EQ(told.load(), 1);
  }
}

}  // namespace
}  // namespace brellix::session
