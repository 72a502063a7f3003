#include "protocol/fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

// Cases are written with ␣ for a space and ʺ for a double quote, so that the
// tables read like the payloads they stand for.
std::string w(std::string_view pretty) {
  std::string out;
  for (std::size_t i = 0; i < pretty.size();) {
    if (pretty.substr(i).starts_with("␣")) {
      out.push_back(' ');
      i += std::string_view("␣").size();
    } else if (pretty.substr(i).starts_with("ʺ")) {
      out.push_back('"');
      i += std::string_view("ʺ").size();
    } else {
      out.push_back(pretty[i++]);
    }
  }
  return out;
}

std::vector<std::string> fields_of(std::string_view payload) {
  std::vector<std::string> out;
  for (const FieldRange& r : split_fields(payload)) out.emplace_back(r.in(payload));
  return out;
}

std::optional<std::string> located(std::string_view payload, std::size_t k) {
  const auto range = locate_field(payload, k);
  if (!range) return std::nullopt;
  return std::string(range->in(payload));
}

struct SplitCase {
  std::string_view payload;
  std::vector<std::string_view> fields;
  // (k, expected rest or nothing)
  std::vector<std::pair<std::size_t, std::optional<std::string_view>>> located;
};

TEST(SplitFields, QuotingRules) {
  const SplitCase cases[] = {
      {"", {}, {{0, std::nullopt}, {1, std::nullopt}}},
      {"a", {"a"}, {{0, "a"}, {1, std::nullopt}}},
      {"a␣b␣c", {"a", "b", "c"}, {{0, "a␣b␣c"}, {1, "b␣c"}, {2, "c"}, {3, std::nullopt}}},
      {"a␣␣b", {"a", "␣b"}, {{1, "␣b"}}},
      {"a␣␣␣b", {"a", "␣", "b"}, {{1, "␣␣b"}, {2, "b"}}},
      {"a␣", {"a"}, {{1, std::nullopt}}},
      {"a␣␣", {"a", "␣"}, {{1, "␣"}}},
      {"␣a", {"␣a"}, {{0, "␣a"}}},
      {"␣", {"␣"}, {{0, "␣"}}},
      {"ʺa␣bʺ␣c", {"a␣b", "c"}, {{0, "ʺa␣bʺ␣c"}, {1, "c"}}},
      {"a␣ʺb␣cʺ", {"a", "b␣c"}, {{1, "b␣c"}}},
      {"a␣ʺb␣cʺ␣d", {"a", "b␣c", "d"}, {{1, "ʺb␣cʺ␣d"}, {2, "d"}}},
      {"ʺabʺ␣␣c", {"ab", "␣c"}, {{1, "␣c"}}},
      {"ʺʺ␣x", {"", "x"}, {{1, "x"}}},
      {"x␣ʺʺ", {"x", ""}, {{1, ""}}},
      {"a␣ʺ", {"a", ""}, {{1, std::nullopt}}},
      {"abʺc␣d", {"abʺc", "d"}, {{1, "d"}}},
      {"ʺaʺb␣cʺ␣d", {"aʺb␣c", "d"}, {{1, "d"}}},
      // A quoted field that never closes keeps every byte up to the end.
      {"a␣ʺbc", {"a", "bc"}, {{1, "bc"}}},
      {"ʺabʺc", {"abʺc"}, {{0, "abʺc"}}},
      {"ʺ", {""}, {{0, std::nullopt}}},
  };
  for (const SplitCase& c : cases) {
    const std::string payload = w(c.payload);
    std::vector<std::string> expected;
    for (const auto f : c.fields) expected.push_back(w(f));
    EXPECT_EQ(fields_of(payload), expected) << c.payload;
    // The first field found alone is the list's first.
    const FieldList all = split_fields(payload);
    EXPECT_EQ(first_field(payload), all.empty() ? std::nullopt : std::optional<FieldRange>(all.front()))
        << c.payload;
    for (const auto& [k, rest] : c.located) {
      std::optional<std::string> want;
      if (rest) want = w(*rest);
      EXPECT_EQ(located(payload, k), want) << c.payload << " k=" << k;
    }
  }
}

TEST(SplitFields, RangesNeverCoverQuotesOrSeparators) {
  const std::string payload = w("ab␣ʺc␣dʺ␣e");
  const FieldList fields = split_fields(payload);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (FieldRange{0, 2}));
  EXPECT_EQ(fields[1], (FieldRange{4, 7}));
  EXPECT_EQ(fields[2], (FieldRange{9, 10}));
}

TEST(Words, WhitespaceTokenizers) {
  const std::string bytes = " \tone\r\ntwo\x0bthree\x0c  four ";
  EXPECT_EQ(split_words(bytes), (std::vector<std::string>{"one", "two\x0bthree", "four"}));
  EXPECT_EQ(first_words(bytes, 2), (std::vector<std::string_view>{"one", "two\x0bthree"}));
  EXPECT_EQ(first_words(bytes, 9).size(), 3u);
  EXPECT_TRUE(first_words(bytes, 0).empty());
  EXPECT_TRUE(split_words(" \t\r\n\x0c").empty());
  // Quotes mean nothing to these tokenizers.
  EXPECT_EQ(split_words(w("ʺa␣bʺ")), (std::vector<std::string>{"\"a", "b\""}));
}

TEST(ParseWordAndRest, Shapes) {
  struct Case {
    std::string_view payload;
    std::optional<std::pair<std::string_view, std::string_view>> expected;  // nothing: Malformed
  };
  const Case cases[] = {
      {"␣␣#c␣␣hello␣world␣", {{"#c", "hello␣world␣"}}},
      {"#c␣ʺhi␣thereʺ", {{"#c", "hi␣there"}}},
      {"#c␣ʺaʺ␣ʺbʺ", {{"#c", "ʺaʺ␣ʺbʺ"}}},
      {"#c", {{"#c", ""}}},
      {"#c\t\tnext", {{"#c", "next"}}},
      {"#c␣ʺ", {{"#c", "ʺ"}}},
      {"#c␣ʺʺ", {{"#c", ""}}},
      {"\t", std::nullopt},
      {"", std::nullopt},
      {"␣\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const Message message{401, SharedBytes::copy_of(w(c.payload))};
    const auto outcome = parse_word_and_rest(message, 401);
    if (!c.expected) {
      EXPECT_TRUE(outcome.is_malformed()) << c.payload;
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed()) << c.payload;
    EXPECT_EQ(outcome->word, w(c.expected->first)) << c.payload;
    EXPECT_EQ(outcome->rest, w(c.expected->second)) << c.payload;
  }
  EXPECT_TRUE(parse_word_and_rest(Message{402, SharedBytes::copy_of("#c x")}, 401).is_other_type());
}

TEST(ParseTargetAndQuotedText, Shapes) {
  struct Case {
    std::string_view payload;
    bool may_be_empty;
    std::optional<std::pair<std::string_view, std::string_view>> expected;  // nothing: Malformed
  };
  const Case cases[] = {
      {"#c", true, {{"#c", "ʺʺ"}}},
      {"#c", false, std::nullopt},
      {"#c␣hello␣world", false, {{"#c", "ʺhello␣worldʺ"}}},
      {"#c␣ʺhelloʺ", false, {{"#c", "ʺhelloʺ"}}},
      {"#c␣ʺa␣bʺ␣c", false, {{"#c", "ʺʺa␣bʺ␣cʺ"}}},
      {"#c␣say␣ʺhiʺ", false, {{"#c", "ʺsay␣ʺhiʺʺ"}}},
      {"#c␣ʺʺ", false, std::nullopt},
      {"#c␣ʺʺ", true, {{"#c", "ʺʺ"}}},
      {"ʺʺ␣text", false, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const Message message{824, SharedBytes::copy_of(w(c.payload))};
    const auto outcome = parse_target_and_quoted_text(message, 824, c.may_be_empty);
    if (!c.expected) {
      EXPECT_TRUE(outcome.is_malformed()) << c.payload;
      continue;
    }
    ASSERT_TRUE(outcome.is_parsed()) << c.payload;
    EXPECT_EQ(outcome->target, w(c.expected->first)) << c.payload;
    EXPECT_EQ(outcome->quoted_text, w(c.expected->second)) << c.payload;
    EXPECT_TRUE(outcome->target.empty() || outcome->target.shares_storage_with(message.payload));
  }
  EXPECT_TRUE(parse_target_and_quoted_text(Message{1, {}}, 824, true).is_other_type());
}

TEST(FieldWriters, NeverEscape) {
  ByteBuffer out;
  put_field(out, "nick");
  put_quoted_field_with_space(out, "C:\\my file.mp3");
  put_quoted_field(out, "say \"hi\"");
  EXPECT_EQ(out.view(), "nick \"C:\\my file.mp3\" \"say \"hi\"\"");
  EXPECT_EQ(fields_of(out.view()),
            (std::vector<std::string>{"nick", "C:\\my file.mp3", "say \"hi\""}));

  // A quote followed by a space inside a text is written as it is, so the
  // payload splits differently from what was written.
  ByteBuffer odd;
  put_quoted_field(odd, "a\" b");
  EXPECT_EQ(odd.view(), "\"a\" b\"");
  EXPECT_EQ(fields_of(odd.view()), (std::vector<std::string>{"a", "b\""}));
}

}  // namespace
}  // namespace brellix::protocol
