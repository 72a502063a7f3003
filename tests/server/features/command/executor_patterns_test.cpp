#include "features/command/executor_patterns.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace brellix::features {
namespace {

TEST(ExecutorPatterns, FirstFittingErrorFrame) {
  const std::string long_text(100, 'x');
  const std::string emoji = "\xf0\x9f\x98\x80 no";
  const std::array<std::string_view, 3> candidates = {emoji, long_text, "short"};

  // CP932 cannot carry the first, the second is over the payload limit.
  auto frame = first_fitting_error_frame(candidates, protocol::Encoding::Cp932, 50);
  ASSERT_TRUE(frame);
  auto expected = protocol::login_error_frame("short", 50);
  ASSERT_TRUE(expected);
  EXPECT_EQ(frame->view(), expected->view());

  // A raw-text session takes the first.
  auto raw = first_fitting_error_frame(candidates, protocol::Encoding::Utf8, 50);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->view().size(), 4 + emoji.size());

  EXPECT_FALSE(first_fitting_error_frame(candidates, protocol::Encoding::Cp932, 4));
  EXPECT_FALSE(first_fitting_error_frame(std::span<const std::string_view>(), protocol::Encoding::Utf8, 50));
}

}  // namespace
}  // namespace brellix::features
