#include "session_command/command_text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace brellix::session_command {
namespace {

TEST(ClassifyServiceName, KnownNamesInAnyCaseOnly) {
  struct Case {
    std::string_view name;
    std::optional<ServiceName> expected;
  };
  const Case cases[] = {
      {"operserv", ServiceName::OperServ}, {"NickServ", ServiceName::NickServ},
      {"NICKSERV", ServiceName::NickServ}, {"chanSERV", ServiceName::ChanServ},
      {"msgserv", ServiceName::MsgServ},   {"nickservx", std::nullopt},
      {"nick", std::nullopt},              {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_service_name(c.name), c.expected) << c.name;
}

TEST(NamesEqualIgnoreAsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_TRUE(names_equal_ignore_ascii_case("Alice", "aLICE"));
  EXPECT_FALSE(names_equal_ignore_ascii_case("Alice", "Alic"));
  // 0xC4 and 0xE4 differ by the ASCII case bit but are not ASCII letters.
  EXPECT_FALSE(names_equal_ignore_ascii_case("\xC4", "\xE4"));
  EXPECT_FALSE(names_equal_ignore_ascii_case("[", "{"));
}

TEST(TextAfterFirstByte, StripsOneByte) {
  EXPECT_EQ(text_after_first_byte(">kick"), "kick");
  EXPECT_EQ(text_after_first_byte(""), "");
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

TEST(SplitCommandWords, FirstSecondAndRest) {
  EXPECT_EQ(split_command_words({}), std::nullopt);

  std::vector<std::string_view> one = {"kick"};
  auto single = split_command_words(one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->first, "kick");
  EXPECT_EQ(single->second, std::nullopt);
  EXPECT_EQ(single->rest, std::nullopt);

  std::vector<std::string_view> four = {"kick", "bob", "\"go", "away\""};
  auto full = split_command_words(four);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->second, "bob");
  EXPECT_EQ(full->rest, "go away");
}

}  // namespace
}  // namespace brellix::session_command
