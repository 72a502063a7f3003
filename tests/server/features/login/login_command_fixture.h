// The fixture the registered login's command tests share: a login through
// the test kit's session, and the check of how a refusal is answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "login_fixture.h"

namespace brellix::features {

class LoginCommandTest : public testing::LoginTest {
 protected:
  // Refused with `code` (also the outcome), with one type-0 frame carrying
  // `frame`, or without a frame when it is absent.
  void expect_refused(const Attempt& attempt, std::uint8_t code, const std::optional<std::string>& frame) {
    EXPECT_EQ(static_cast<int>(attempt.outcome), code);
    ASSERT_TRUE(attempt.reply);
    if (frame) {
      auto* notice = std::get_if<session_command::LoginRejectedWithNotice>(&*attempt.reply);
      ASSERT_NE(notice, nullptr);
      EXPECT_EQ(static_cast<int>(notice->rejection), code);
      EXPECT_EQ(testing::split_frames({notice->frame}), (testing::Frames{{0, *frame}}));
    } else {
      auto* refused = std::get_if<session_command::LoginRejected>(&*attempt.reply);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(static_cast<int>(refused->rejection), code);
    }
  }
};

}  // namespace brellix::features
