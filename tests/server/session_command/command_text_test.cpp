#include "session_command/command_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace brellix::session_command {
namespace {

TEST(NamesEqualIgnoreAsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_TRUE(names_equal_ignore_ascii_case("Alice", "aLICE"));
  EXPECT_FALSE(names_equal_ignore_ascii_case("Alice", "Alic"));
  // 0xC4 and 0xE4 differ by the ASCII case bit but are not ASCII letters.
  EXPECT_FALSE(names_equal_ignore_ascii_case("\xC4", "\xE4"));
  EXPECT_FALSE(names_equal_ignore_ascii_case("[", "{"));
}

TEST(JoinRestText, TrimsAndDropsOneEnclosingQuotePair) {
  struct Case {
    std::vector<std::string_view> words;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"\"a", "b\""}, "a b"},
      {{"\""}, "\""},
      {{}, std::nullopt},
      {{"\"\""}, std::nullopt},
      {{"  x ", "y"}, "x  y"},
      {{"\"\"a\"\""}, "\"a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_rest_text(c.words), c.expected);
}

}  // namespace
}  // namespace brellix::session_command
