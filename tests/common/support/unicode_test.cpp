#include "support/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {
namespace {

using namespace std::string_view_literals;

TEST(Utf8Validation, AcceptsAndRefusesByteSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {""sv, true},
      {"plain ascii"sv, true},
      {"\xC3\xA9"sv, true},                  // U+00E9
      {"\xE3\x81\x82"sv, true},              // U+3042
      {"\xF0\x9F\x98\x80"sv, true},          // U+1F600
      {"\xF4\x8F\xBF\xBF"sv, true},          // U+10FFFF, the last code point
      {"\xED\x9F\xBF"sv, true},              // U+D7FF, just below the surrogates
      {"\xEE\x80\x80"sv, true},              // U+E000, just above the surrogates
      {"\x00"sv, true},                      // NUL is a valid code point
      {"\xC0\x80"sv, false},                 // overlong NUL
      {"\xC1\xBF"sv, false},                 // overlong U+007F
      {"\xE0\x80\xAF"sv, false},             // overlong '/'
      {"\xE0\x9F\xBF"sv, false},             // overlong U+07FF
      {"\xF0\x8F\xBF\xBF"sv, false},         // overlong U+FFFF
      {"\xED\xA0\x80"sv, false},             // U+D800
      {"\xED\xBF\xBF"sv, false},             // U+DFFF
      {"\xF4\x90\x80\x80"sv, false},         // U+110000
      {"\xF5\x80\x80\x80"sv, false},         // lead byte past F4
      {"\xFF"sv, false},
      {"\x80"sv, false},                     // lone continuation byte
      {"\xC3"sv, false},                     // truncated two-byte sequence
      {"\xE3\x81"sv, false},                 // truncated three-byte sequence
      {"\xF0\x9F\x98"sv, false},             // truncated four-byte sequence
      {"a\xE3\x81" "b"sv, false},            // continuation replaced by ASCII
      {"ok\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80!"sv, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Utf8Iteration, DecodesAndRoundTripsEveryLength) {
  const std::u32string code_points = {U'A', 0xE9, 0x3042, 0x1F600, 0x10FFFF, 0x7FF, 0x800, 0xFFFF};
  std::string text;
  for (const char32_t c : code_points) {
    append_utf8(text, c);
  }
  ASSERT_TRUE(is_valid_utf8(text));
  std::u32string decoded;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto c = next_code_point(text, offset);
    ASSERT_TRUE(c.has_value());
    decoded.push_back(*c);
  }
  EXPECT_EQ(decoded, code_points);
  EXPECT_FALSE(next_code_point(text, offset).has_value());  // at the end
}

TEST(Utf8Iteration, MalformedInputLeavesOffsetInPlace) {
  const std::string_view text = "a\xED\xA0\x80"sv;
  std::size_t offset = 0;
  EXPECT_EQ(next_code_point(text, offset), U'a');
  EXPECT_EQ(offset, 1u);
  EXPECT_FALSE(next_code_point(text, offset).has_value());
  EXPECT_EQ(offset, 1u);
}

TEST(Utf8Iteration, UnencodableValuesBecomeReplacementCharacter) {
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Lossy, OneReplacementPerUndecodableByte) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xE3\x81\x82", "caf\xC3\xA9 \xE3\x81\x82"},  // valid text is unchanged
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE3\x81", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut sequence: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // surrogate
      {"\x82\xA0\xE3\x81\x82", "\xEF\xBF\xBD\xEF\xBF\xBD\xE3\x81\x82"},  // CP932 before valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(CaseMapping, FullMappingPerCodePointWithoutContext) {
  struct Case {
    char32_t input;
    std::u32string lower;
    std::u32string upper;
  };
  const Case cases[] = {
      {U'A', U"a", U"A"},
      {U'z', U"z", U"Z"},
      {0x0130, {0x0069, 0x0307}, {0x0130}},  // dotted capital I expands
      {0x03A3, {0x03C3}, {0x03A3}},          // capital sigma: never the final form
      {0x03C2, {0x03C2}, {0x03A3}},          // final sigma upper-cases to sigma
      {0x00DF, {0x00DF}, U"SS"},             // sharp s expands on upper
      {0xFB01, {0xFB01}, U"FI"},             // ligature fi
      {0x0149, {0x0149}, {0x02BC, 0x004E}},  // n preceded by apostrophe
      {0x3042, {0x3042}, {0x3042}},          // no case
      {0xFF21, {0xFF41}, {0xFF21}},          // fullwidth A
      {0x10400, {0x10428}, {0x10400}},       // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full_lowercase(c.input), c.lower) << std::hex << static_cast<unsigned>(c.input);
    EXPECT_EQ(full_uppercase(c.input), c.upper) << std::hex << static_cast<unsigned>(c.input);
  }
}

TEST(CaseMapping, TextIsMappedCodePointByCodePoint) {
  // A word-final capital sigma stays the plain small sigma.
  EXPECT_EQ(lowercase_utf8("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x83");
  EXPECT_EQ(lowercase_utf8("\xC4\xB0stanbul ABC"), "i\xCC\x87stanbul abc");
  EXPECT_EQ(uppercase_utf8("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(uppercase_utf8(""), "");
  // Only the letters of an ASCII run change, the bytes beside A-Z and a-z
  // stay, and the text after the run is mapped as before.
  EXPECT_EQ(lowercase_utf8("@AZ[`az{09_-"), "@az[`az{09_-");
  EXPECT_EQ(uppercase_utf8("@AZ[`az{09_-"), "@AZ[`AZ{09_-");
  EXPECT_EQ(lowercase_utf8("Nick\xCE\x9F X"), "nick\xCE\xBF x");
  EXPECT_FALSE(lowercase_utf8("AB\xC0\x80").has_value());
  EXPECT_FALSE(uppercase_utf8("\xED\xA0\x80").has_value());
}

TEST(WhiteSpace, PropertyCoversNonAsciiSpaces) {
  for (const char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                           char32_t{0x1680}, char32_t{0x2000}, char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (const char32_t c : {U'a', U'_', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  word  ", "word"},
      {"\xE3\x80\x80word\xE3\x80\x80", "word"},                       // U+3000
      {"\xC2\xA0\xC2\x85 a b \xC2\x85\xC2\xA0", "a b"},               // U+00A0, U+0085
      {"\xE3\x80\x80\xE3\x81\x82\xE3\x80\x80", "\xE3\x81\x82"},       // keeps U+3042
      // Invalid UTF-8 is trimmed at ASCII whitespace only.
      {" \xC2\xA0\xFF\xC2\xA0 ", "\xC2\xA0\xFF\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.trimmed) << testing::PrintToString(std::string(c.input));
  }
}

TEST(WhiteSpace, SplitsOnEveryWhiteSpaceRun) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space(" \xE3\x80\x80 "), Words{});
  EXPECT_EQ(split_white_space("one two"), (Words{"one", "two"}));
  EXPECT_EQ(split_white_space("\xE3\x80\x80one\xC2\xA0\xC2\x85two\tthree\n"),
            (Words{"one", "two", "three"}));
  EXPECT_EQ(split_white_space("\xE3\x81\x82\xE3\x80\x80\xE3\x81\x84"),
            (Words{"\xE3\x81\x82", "\xE3\x81\x84"}));
  // Invalid UTF-8 splits at ASCII whitespace only; the bytes stay as they are.
  EXPECT_EQ(split_white_space("a\xC2\xA0" "b \xFF c"), (Words{"a\xC2\xA0" "b", "\xFF", "c"}));
}

// The first word is the one the split gives first, over the same texts:
// leading runs of any white space, non-ASCII white space ending a word,
// and invalid text split at ASCII white space only.
TEST(WhiteSpace, TheFirstWordIsTheSplitsFirst) {
  const std::string_view inputs[] = {
      "", " \xE3\x80\x80 ", "one two", "solo", "\xE3\x80\x80one\xC2\xA0\xC2\x85two\tthree\n",
      "\xE3\x81\x82\xE3\x80\x80\xE3\x81\x84", "a\xC2\xA0" "b \xFF c", "\xFF\xC2\xA0x y", "\tnap\xE3\x80\x80" "2",
  };
  for (auto input : inputs) {
    const auto words = split_white_space(input);
    EXPECT_EQ(first_white_space_word(input), words.empty() ? std::string_view() : words.front())
        << testing::PrintToString(std::string(input));
  }
}

}  // namespace
}  // namespace brellix::support
