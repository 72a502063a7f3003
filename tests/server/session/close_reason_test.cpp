#include "session/close_reason.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::session {
namespace {

using Kind = SessionCloseReason::Kind;

// Every value: its debug form, and the abnormal line it writes (empty for none).
TEST(SessionCloseReason, DebugFormAndAbnormalLine) {
  struct Case {
    SessionCloseReason reason;
    std::string debug;
    std::string line;
  };
  const std::string peer = "user=user1 ip=192.0.2.7";
  const std::string prefix = "BRELLIX_SESSION_CLOSED_ABNORMALLY user=user1 ip=192.0.2.7 reason=";
  const Case cases[] = {
      {close::PeerClosed, "PeerClosed", ""},
      {close::Shutdown, "Shutdown", ""},
      {close::Backpressure, "Backpressure", prefix + "backpressure\n"},
      {close::GhostKill, "GhostKill", ""},
      {close::StatsPushFull, "StatsPushFull", prefix + "stats-push-full\n"},
      {close::LoginTimeout, "LoginTimeout", ""},
      {SessionCloseReason::rejected(LoginFrameError::wrong_message_type(0)),
       "Rejected(WrongMessageType { message_type: 0 })", prefix + "wrong-message-type message_type=0\n"},
      {SessionCloseReason::rejected(LoginFrameError::wrong_message_type(65535)),
       "Rejected(WrongMessageType { message_type: 65535 })", prefix + "wrong-message-type message_type=65535\n"},
      {SessionCloseReason::rejected(LoginFrameError::malformed_login()), "Rejected(MalformedLogin)",
       prefix + "malformed-login\n"},
      {close::Framing, "Rejected(Framing)", prefix + "framing\n"},
      {SessionCloseReason::rejected(LoginFrameError::second_login()), "Rejected(SecondLogin)", ""},
      {close::EventQueueClosed, "EventQueueClosed", prefix + "event-queue-closed\n"},
      {close::EventQueueFull, "EventQueueFull", prefix + "event-queue-full\n"},
      {close::AuthenticationChannelClosed, "AuthenticationChannelClosed",
       prefix + "authentication-channel-closed\n"},
      {SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword),
       "RegisteredLoginRejected(WrongPassword)", ""},
      {close::RegistryCleanupFailed, "RegistryCleanupFailed", prefix + "registry-cleanup-failed\n"},
      {close::ShareCleanupFailed, "ShareCleanupFailed", prefix + "share-cleanup-failed\n"},
      {close::Io, "Io", prefix + "io\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_text(c.reason), c.debug);
    testing::internal::CaptureStderr();
    log_abnormal_session_close(c.reason, peer);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.debug;
  }
}

TEST(SessionCloseReason, EqualityLooksAtTheData) {
  EXPECT_EQ(close::Framing, SessionCloseReason::rejected(LoginFrameError::framing()));
  EXPECT_NE(close::Framing, SessionCloseReason::rejected(LoginFrameError::second_login()));
  EXPECT_NE(SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword),
            SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::AccountDisabled));
  EXPECT_EQ(close::Io, SessionCloseReason::of(Kind::Io));
}

TEST(IdentityLabel, NameOrDash) {
  EXPECT_EQ(identity_label("alice", "2001:db8::1"), "user=alice ip=2001:db8::1");
  EXPECT_EQ(identity_label(std::nullopt, "192.0.2.7"), "user=- ip=192.0.2.7");
}

}  // namespace
}  // namespace brellix::session
