// A session's first frames after its login: the login notice, the consent
// notice as the stored consent decides it, a notice the client's encoding
// cannot carry, and the flag that skips the login notice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "session_harness.h"

namespace brellix::session {
namespace {

using testing::payload_of;
using testing::SessionHarness;
using testing::SessionOptions;

runtime::Awaitable<ConsentNoticeDue> consent_answer(ConsentNoticeDue due) { co_return due; }

LoginSettings consent_login_settings() {
  LoginSettings settings;
  settings.identity_text = "brellix";
  settings.login_notice_enabled = true;
  settings.login_message_sender = "Server";
  settings.login_notice_body = "Welcome\nhere";
  settings.consent_enabled = true;
  settings.consent_body = "Type {phrase}";
  settings.consent_accept_phrase = "yes";
  return settings;
}

TEST(OnlineSession, LoginAndConsentNoticesFollowTheWelcomeFrames) {
  SessionOptions options;
  options.login_settings = [] { return consent_login_settings(); };
  std::atomic<int> consent_asked{0};
  options.consent_status = [&consent_asked](LoginSettings, std::string user) {
    ++consent_asked;
    return consent_answer(user == "alice" ? ConsentNoticeDue::Yes : ConsentNoticeDue::No);
  };
  SessionHarness session(options);
  session_command::WelcomeFrames welcome;
  welcome.first = testing::frame(3, "alice");
  ASSERT_TRUE(session.log_in("alice", std::move(welcome)));
  EXPECT_EQ(payload_of(session.receive()), "alice");
  EXPECT_EQ(payload_of(session.receive()), "Server Welcome\r\nhere");
  EXPECT_EQ(payload_of(session.receive()), "Server Type yes");
  EXPECT_EQ(consent_asked.load(), 1);
}

// The stored consent decides the notice: an approved user gets none; a
// store that cannot be read asks again, after its event line; without a
// store the notice is always due.
TEST(OnlineSession, ConsentNoticeFollowsTheStoredConsent) {
  struct Case {
    const char* name;
    std::optional<ConsentNoticeDue> stored;  // none: no store
    bool notice;
    bool degraded;
  };
  for (const Case& c : {Case{"approved", ConsentNoticeDue::No, false, false},
                        Case{"required", ConsentNoticeDue::Yes, true, false},
                        Case{"unreadable", ConsentNoticeDue::Unreadable, true, true},
                        Case{"no store", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.name);
    SessionOptions options;
    options.login_settings = [] {
      auto settings = consent_login_settings();
      settings.login_notice_enabled = false;
      return settings;
    };
    if (c.stored) {
      options.consent_status = [due = *c.stored](LoginSettings, std::string) { return consent_answer(due); };
    }
    SessionHarness session(options);
    ::testing::internal::CaptureStderr();
    session_command::WelcomeFrames welcome;
    welcome.first = testing::frame(3, "alice");
    ASSERT_TRUE(session.log_in("alice", std::move(welcome)));
    EXPECT_EQ(payload_of(session.receive()), "alice");
    // The welcome and the notices go out in one write: nothing more within
    // the receive timeout means no notice.
    auto next = session.receive();
    const auto log = ::testing::internal::GetCapturedStderr();
    if (c.notice) {
      ASSERT_TRUE(next);
      EXPECT_EQ(next->message_type, 205);
      EXPECT_EQ(payload_of(next), "Server Type yes");
    } else {
      EXPECT_FALSE(next) << payload_of(next);
    }
    EXPECT_EQ(log.find("BRELLIX_CONSENT_NOTICE_DEGRADED user=alice") != std::string::npos &&
                  log.find("error_id=state-unreadable") != std::string::npos,
              c.degraded)
        << log;
  }
}

// A notice that this client's encoding cannot carry is left out with its
// event line, and the login goes on.
TEST(OnlineSession, UnencodableNoticesAreSkippedWithTheirLines) {
  SessionOptions options;
  options.login_settings = [] {
    auto settings = consent_login_settings();
    settings.login_notice_body = "Welcome \xF0\x9F\x98\x80";  // no CP932 form
    settings.consent_body = "Type {phrase} \xF0\x9F\x98\x80";
    return settings;
  };
  options.consent_status = [](LoginSettings, std::string) { return consent_answer(ConsentNoticeDue::Yes); };
  SessionHarness session(options);
  ::testing::internal::CaptureStderr();
  session_command::WelcomeFrames welcome;
  welcome.first = testing::frame(3, "alice");
  ASSERT_TRUE(session.log_in("alice", std::move(welcome)));
  EXPECT_EQ(payload_of(session.receive()), "alice");
  EXPECT_FALSE(session.receive());
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("BRELLIX_LOGIN_NOTICE_DEGRADED user=alice ip=127.0.0.1 error_id=optional-frame-skipped "
                     "error=text-encoding"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("BRELLIX_CONSENT_NOTICE_DEGRADED user=alice ip=127.0.0.1 error_id=optional-frame-skipped "
                     "error=text-encoding"),
            std::string::npos)
      << log;
}

TEST(OnlineSession, SkipFlagSuppressesTheLoginNoticeOnly) {
  SessionOptions options;
  options.login_settings = [] {
    auto settings = consent_login_settings();
    settings.login_notice_body = "Welcome";
    return settings;
  };
  options.consent_status = [](LoginSettings, std::string) { return consent_answer(ConsentNoticeDue::Yes); };
  SessionHarness session(options);
  session_command::WelcomeFrames welcome;
  welcome.skip = true;
  ASSERT_TRUE(session.log_in("alice", std::move(welcome)));
  EXPECT_EQ(payload_of(session.receive()), "Server Type yes");
}

}  // namespace
}  // namespace brellix::session
