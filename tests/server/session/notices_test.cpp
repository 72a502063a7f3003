// The notices a session sends: line ends, the login and consent notices and
// the conditions that leave them out.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "session/notices.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

TEST(Notices, LineEndsAndConditions) {
  EXPECT_EQ(notice_message_payload("Server", "a\nb\r\nc\rd"), "Server a\r\nb\r\nc\r\nd");
  EXPECT_EQ(*login_notice_frame(false, "Server", "hi", false, protocol::Encoding::Cp932, 1000), std::nullopt);
  EXPECT_EQ(*login_notice_frame(true, "Server", "hi", true, protocol::Encoding::Cp932, 1000), std::nullopt);
  EXPECT_EQ(*login_notice_frame(true, "Server", "", false, protocol::Encoding::Cp932, 1000), std::nullopt);
  auto notice = login_notice_frame(true, "Server", "welcome", false, protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(**notice, *protocol::encode_frame({205, SharedBytes::copy_of("Server welcome")}, 1000));
  // A text CP932 cannot carry fails for a CP932 session, passes as raw UTF-8.
  EXPECT_FALSE(login_notice_frame(true, "Server", "\xF0\x9F\x98\x80", false, protocol::Encoding::Cp932, 1000).has_value());
  EXPECT_TRUE(login_notice_frame(true, "Server", "\xF0\x9F\x98\x80", false, protocol::Encoding::Utf8, 1000).has_value());
  EXPECT_EQ(login_notice_frame(true, "Server", std::string(100, 'x'), false, protocol::Encoding::Cp932, 50).error(),
            NoticeError::TooLarge);

  EXPECT_EQ(*consent_notice_frame("Server", "  \r\n ", "yes", protocol::Encoding::Cp932, 1000), std::nullopt);
  auto consent = consent_notice_frame("Server", "Type {phrase} to accept; {phrase}!", "I agree", protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(consent && *consent);
  EXPECT_EQ(**consent,
            *protocol::encode_frame({205, SharedBytes::copy_of("Server Type I agree to accept; I agree!")}, 1000));
}

}  // namespace
}  // namespace brellix::session
