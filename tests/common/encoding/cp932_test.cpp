#include "encoding/cp932.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brellix::encoding {
namespace {

struct IndexEntry {
  int pointer;
  char32_t code_point;
};
// The raw jis0208 index; both directions are re-derived from it below by the
// rules of the Shift_JIS decoder and encoder, independently of the codec's own
// generated tables.
constexpr IndexEntry kJis0208[] = {
#include "jis0208_index.inc"
};

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Every lead and trail byte pair decodes as the standard says: the
// user-defined pointers to private use, index entries to their code points,
// everything else is an error.
TEST(Cp932Decode, EveryDoubleBytePairFollowsTheIndex) {
  std::map<int, char32_t> index;
  for (const IndexEntry& e : kJis0208) index[e.pointer] = e.code_point;
  int checked = 0;
  for (int lead = 0x81; lead <= 0xFC; ++lead) {
    if (lead > 0x9F && lead < 0xE0) continue;
    for (int trail = 0x40; trail <= 0xFC; ++trail) {
      if (trail == 0x7F) continue;
      const int pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
      std::optional<char32_t> expected;
      if (pointer >= 8836 && pointer <= 10715) {
        expected = 0xE000 + static_cast<char32_t>(pointer - 8836);
      } else if (const auto it = index.find(pointer); it != index.end()) {
        expected = it->second;
      }
      const auto decoded = decode_cp932(bytes({lead, trail}));
      if (expected) {
        ASSERT_TRUE(decoded.has_value()) << std::hex << lead << " " << trail;
        EXPECT_EQ(*decoded, utf8(*expected)) << std::hex << lead << " " << trail;
      } else {
        ASSERT_FALSE(decoded.has_value()) << std::hex << lead << " " << trail;
        EXPECT_EQ(decoded.error(), Cp932Error::InvalidCp932);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 11280);
}

// Every code point of the Basic Multilingual Plane encodes as the standard's
// encoder says: the single-byte rules, then the first index pointer outside
// 8272-8835; the private-use area is never mapped back.
TEST(Cp932Encode, EveryBmpCodePointFollowsTheIndex) {
  std::map<char32_t, int> first_pointer;
  for (const IndexEntry& e : kJis0208) {
    if (e.pointer >= 8272 && e.pointer <= 8835) continue;
    first_pointer.emplace(e.code_point, e.pointer);  // keeps the first
  }
  int encodable = 0;
  for (char32_t cp = 0; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // not text
    std::optional<std::string> expected;
    char32_t lookup = cp == 0x2212 ? 0xFF0D : cp;
    if (cp <= 0x80) {
      expected = bytes({static_cast<int>(cp)});
    } else if (cp == 0xA5) {
      expected = "\x5C";
    } else if (cp == 0x203E) {
      expected = "\x7E";
    } else if (cp >= 0xFF61 && cp <= 0xFF9F) {
      expected = bytes({static_cast<int>(cp - 0xFF61 + 0xA1)});
    } else if (const auto it = first_pointer.find(lookup); it != first_pointer.end()) {
      const int lead = it->second / 188;
      const int trail = it->second % 188;
      expected = bytes({lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41)});
    }
    const auto encoded = encode_cp932(utf8(cp));
    if (expected) {
      ASSERT_TRUE(encoded.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
      EXPECT_EQ(*encoded, *expected) << std::hex << static_cast<std::uint32_t>(cp);
      ++encodable;
    } else {
      ASSERT_FALSE(encoded.has_value()) << std::hex << static_cast<std::uint32_t>(cp);
      EXPECT_EQ(encoded.error(), Cp932Error::UnrepresentableCp932);
    }
  }
  EXPECT_GT(encodable, 7000);
}

TEST(Cp932Decode, SingleBytes) {
  for (int b = 0; b <= 0xFF; ++b) {
    const auto decoded = decode_cp932(bytes({b}));
    if (b <= 0x80) {
      ASSERT_TRUE(decoded.has_value()) << b;
      EXPECT_EQ(*decoded, utf8(static_cast<char32_t>(b)));
    } else if (b >= 0xA1 && b <= 0xDF) {
      ASSERT_TRUE(decoded.has_value()) << b;
      EXPECT_EQ(*decoded, utf8(0xFF61 + static_cast<char32_t>(b - 0xA1)));
    } else {
      // 0xA0, 0xFD-0xFF start nothing; a lead byte alone is cut short.
      EXPECT_EQ(decoded.error(), Cp932Error::InvalidCp932) << b;
    }
  }
}

TEST(Cp932, EdgeCases) {
  struct Case {
    std::string utf8_text;
    std::string cp932;
  };
  const Case round_trips[] = {
      {"", ""},
      {"plain ASCII 0-9 ~\\", "plain ASCII 0-9 ~\\"},
      {"\xc2\x80", "\x80"},
      {"\xe3\x81\x82", "\x82\xa0"},          // あ
      {"\xef\xbd\xb1", "\xb1"},              // half-width ｱ
      {"\xe6\x97\xa5\xe6\x9c\xac", "\x93\xfa\x96\x7b"},  // 日本
  };
  for (const Case& c : round_trips) {
    EXPECT_EQ(encode_cp932(c.utf8_text), c.cp932);
    EXPECT_EQ(decode_cp932(c.cp932), c.utf8_text);
  }
  // Not every text survives a round trip.
  EXPECT_EQ(encode_cp932("\xc2\xa5"), "\x5c");              // ¥ -> backslash
  EXPECT_EQ(decode_cp932("\x5c"), "\\");
  EXPECT_EQ(decode_cp932("\xf0\x40"), "\xee\x80\x80");      // U+E000
  EXPECT_EQ(encode_cp932("\xee\x80\x80").error(), Cp932Error::UnrepresentableCp932);
  EXPECT_EQ(encode_cp932("\xe2\x88\x92"), encode_cp932("\xef\xbc\x8d"));  // U+2212 as U+FF0D

  const std::string unrepresentable[] = {
      "caf\xc3\xa9",          // é
      "\xea\xb0\x80",         // Hangul
      "\xf0\x9f\x98\x80",     // emoji
      "ok\xff",               // not UTF-8
      "\xc0\x80",             // overlong
      "\xed\xa0\x80",         // surrogate
      "\xe3\x81",             // cut short
  };
  for (const std::string& text : unrepresentable) {
    EXPECT_EQ(encode_cp932(text).error(), Cp932Error::UnrepresentableCp932) << text;
  }
  const std::string invalid[] = {
      "abc\x82",      // lone lead byte at the end
      "\xa0",         // starts nothing
      "\xff",
      "\x82\x20",     // lead followed by a byte that cannot trail
      "\x82\x7f",
      "\x85\x40",     // a pair without a character
      "\xef\xbb\xbf", // a byte-order mark is just bytes, and not valid here
  };
  for (const std::string& input : invalid) {
    EXPECT_EQ(decode_cp932(input).error(), Cp932Error::InvalidCp932) << input;
  }
}

// An ASCII run ends at the first other byte wherever it falls, inside or at
// the edge of an eight-byte step, and a text may end at any point of a step.
TEST(Cp932, AsciiRunsEndAtTheFirstOtherCharacter) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t before = 0; before <= 18; ++before) {
    for (std::size_t after = 0; after <= 9; ++after) {
      const std::string head = letters.substr(0, before);
      const std::string tail = letters.substr(before, after);
      EXPECT_EQ(encode_cp932(head + "\xe3\x81\x82" + tail), head + "\x82\xa0" + tail) << before << " " << after;
      EXPECT_EQ(encode_cp932(head + "\xc2\x80" + tail), head + "\x80" + tail) << before << " " << after;
      EXPECT_EQ(encode_cp932(head + "caf\xc3\xa9" + tail).error(), Cp932Error::UnrepresentableCp932);
    }
    EXPECT_EQ(encode_cp932(letters.substr(0, before)), letters.substr(0, before));
  }
}

TEST(Cp932, LengthsAndTexts) {
  EXPECT_EQ(cp932_max_encoded_length(10), 11u);
  EXPECT_EQ(cp932_max_encoded_length(SIZE_MAX).error(), Cp932Error::InputTooLarge);
  EXPECT_EQ(describe(Cp932Error::InvalidCp932), "input is not valid CP932");
  EXPECT_EQ(describe(Cp932Error::UnrepresentableCp932),
            "text contains a character that CP932 cannot represent");
  EXPECT_EQ(describe(Cp932Error::InputTooLarge), "input is too large to encode");
}

TEST(Cp932, LongMixedTextRoundTrips) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e a\xef\xbd\xb1\xe3\x81\x82";
  const auto encoded = encode_cp932(text);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(decode_cp932(*encoded), text);
}

}  // namespace
}  // namespace brellix::encoding
