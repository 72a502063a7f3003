#include "import/tolvane_text.h"

#include <gtest/gtest.h>

namespace brellix::import {
namespace {

TEST(TolvaneStrictLines, CutsCrlfLinesAndReportsTheFirstFault) {
  struct Case {
    std::string_view bytes;
    std::size_t lines;
    std::optional<LineFault> fault;
  };
  using P = LineProblem;
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"one line", 1, std::nullopt},
      {"a\r\nb\r\n", 2, std::nullopt},
      {"\r\n", 1, std::nullopt},
      {"text\n", 0, LineFault{1, P::BareLineFeed}},
      {"a\r\n\n", 1, LineFault{2, P::BareLineFeed}},
      {"a\rb\r\n", 0, LineFault{1, P::StrayCarriageReturn}},
      {std::string_view("a\rb\0\r\n", 6), 0, LineFault{1, P::StrayCarriageReturn}},
      {std::string_view("a\r\nb\r\nc\0\r\n", 10), 2, LineFault{3, P::Nul}},
  };
  for (const auto& c : cases) {
    const auto cut = cut_strict_lines(c.bytes);
    EXPECT_EQ(cut.lines.size(), c.lines) << c.bytes;
    EXPECT_EQ(cut.fault, c.fault) << c.bytes;
  }
}

TEST(TolvaneFolderFields, SplitsOnSpacesWithQuotedFieldsAndTrimmedBlanks) {
  struct Case {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b c", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\" x", {"", "x"}},
      {"a\tb c", {"a\tb", "c"}},
      {"\"open x", {"\"open", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_folder_fields(c.line), c.fields) << c.line;
}

TEST(TolvaneNumbers, FollowTheirRules) {
  EXPECT_EQ(parse_plus_decimal("+7"), 7);
  EXPECT_EQ(parse_plus_decimal("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parse_plus_decimal("9223372036854775808"));
  EXPECT_FALSE(parse_plus_decimal("-0"));
  EXPECT_FALSE(parse_plus_decimal("+"));
  EXPECT_FALSE(parse_plain_decimal("+1"));
  EXPECT_EQ(parse_i64_text("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_i64_text("-"));
  EXPECT_FALSE(parse_i64_text("1x"));
}

TEST(TolvaneIpv4, AcceptsOnlyCanonicalDottedQuads) {
  EXPECT_TRUE(parse_dotted_ipv4("0.0.0.0"));
  EXPECT_EQ(format_ipv4(*parse_dotted_ipv4("255.10.0.1")), "255.10.0.1");
  for (const auto bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", ""}) {
    EXPECT_FALSE(parse_dotted_ipv4(bad)) << bad;
  }
}

TEST(TolvaneMotd, DecodesLinesAndReportsProblemsWithTheirTexts) {
  const auto text = decode_motd_text("Hello\r\nWorld\r\n");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Hello\nWorld\n");
  EXPECT_EQ(decode_motd_text(""), std::string());
  const auto bare = decode_motd_text("one\r\ntwo\nthree\r\n");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().line, 2u);
  EXPECT_EQ(describe(bare.error().error), "has LF without CR");
  EXPECT_EQ(issue_code(bare.error().error.problem), "motd-bare-lf");
  // A bad byte on line 1 is found before the line-end fault of line 2.
  const auto early = decode_motd_text("\x81\r\nx\n");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), (MotdLineError{1, {MotdTextProblem::NotCp932}}));
  EXPECT_EQ(describe(early.error().error), "is not CP932");
}

TEST(TolvaneMotd, MeasuresEachSentLineAgainstTheLimit) {
  const std::string ascii(101, 'a');
  const auto text_of = [](std::string_view head, std::string_view body) {
    std::string text(head);
    text.append(body);
    text.push_back('\n');
    return text;
  };
  EXPECT_EQ(check_motd_line_widths(text_of("ok\n", ascii), 100),
            (MotdLineError{2, {MotdTextProblem::LineTooLong, 101, 100}}));
  EXPECT_EQ(describe(MotdTextError{MotdTextProblem::LineTooLong, 101, 100}),
            "is 101 bytes, over the 100-byte client limit");
  EXPECT_FALSE(check_motd_line_widths(text_of(";", ascii), 100));
  EXPECT_FALSE(check_motd_line_widths(text_of("", std::string(100, 'a')), 100));
  std::string kanji;
  for (int i = 0; i < 40; ++i) kanji += "\xE6\xBC\xA2";  // U+6F22, 2 bytes in CP932, 3 in UTF-8
  const auto wide = check_motd_line_widths(text_of("", kanji), 100);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->error.size, 120u);
  EXPECT_FALSE(check_motd_line_widths(text_of("$", std::string(90, 'v').append("$")), 100));
}

}  // namespace
}  // namespace brellix::import
