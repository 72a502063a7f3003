// What a share message refused before the share step is answered with, for
// each type; and the share-unavailable notice in the settings' locale.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "features/sharing/share_intake.h"
#include "protocol/frame.h"

namespace brellix::features {
namespace {

using protocol::SharedBytes;

const std::string kRoot(64, 'a');

protocol::Message message(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, SharedBytes::copy_of(payload)};
}

TEST(ShareIntake, RefusedMessagesEndWithTheirEndFrame) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<protocol::Message> frame;
  };
  const Case cases[] = {
      {200, "FILENAME CONTAINS \"x\"", message(202, "")},
      {211, "Bob", message(213, "Bob")},
      {9274, "find " + kRoot, message(9275, "end " + kRoot + " 0")},
      // A hash request that names no root, and the list changes: nothing.
      {9274, "attach \"a.mp3\" 1 " + kRoot, std::nullopt},
      {100, "\"a.mp3\" 1 2 3 4 5", std::nullopt},
      {110, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = share_refusal_answer(message(c.type, c.payload), 1000, "user=alice");
    EXPECT_FALSE(answer.framing_failed) << c.type;
    if (!c.frame) {
      EXPECT_FALSE(answer.frame) << c.type << " " << c.payload;
      continue;
    }
    ASSERT_TRUE(answer.frame) << c.type;
    EXPECT_EQ(*answer.frame, *protocol::encode_frame({c.frame->message_type, c.frame->payload}, 1000)) << c.type;
  }
  // A hash reply that does not fit ends the session; an echo that does not
  // fit is only left out, and said in the log.
  EXPECT_TRUE(share_refusal_answer(message(9274, "find " + kRoot), 10, "user=alice").framing_failed);
  ::testing::internal::CaptureStderr();
  auto echo = share_refusal_answer(message(211, std::string(20, 'b')), 10, "user=alice");
  EXPECT_FALSE(echo.frame);
  EXPECT_FALSE(echo.framing_failed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_SHARE_BROWSE_TERMINAL_DEGRADED user=alice"),
            std::string::npos);
}

TEST(ShareIntake, ShareUnavailableInTheSettingsLocale) {
  auto notice = share_unavailable_notice(settings::ProtocolLocale::En, protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, *protocol::encode_frame(
                         {404, SharedBytes::copy_of("Sharing, search and browse are unavailable because of a server "
                                                    "failure. Chat and private messages still work.")},
                         1000));
  EXPECT_FALSE(share_unavailable_notice(settings::ProtocolLocale::En, protocol::Encoding::Cp932, 10));
}

}  // namespace
}  // namespace brellix::features
