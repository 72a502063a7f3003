#include "protocol/text_payload.h"

#include <gtest/gtest.h>

namespace brellix::protocol {
namespace {

using encoding::Cp932Error;

TEST(TextPayload, RawAndCp932Recipients) {
  struct Case {
    std::string_view text;
    protocol::Encoding encoding;
    std::expected<std::string_view, Cp932Error> expected;
  };
  const Case cases[] = {
      {"", protocol::Encoding::Cp932, ""},
      {"", protocol::Encoding::Utf8, ""},
      {"hello", protocol::Encoding::Cp932, "hello"},
      {"\xe3\x81\x82", protocol::Encoding::Cp932, "\x82\xa0"},
      {"\xe3\x81\x82", protocol::Encoding::Utf8, "\xe3\x81\x82"},
      {"caf\xc3\xa9", protocol::Encoding::Utf8, "caf\xc3\xa9"},
      {"caf\xc3\xa9", protocol::Encoding::Cp932, std::unexpected(Cp932Error::UnrepresentableCp932)},
  };
  for (const Case& c : cases) {
    const auto payload = encode_text(c.text, c.encoding);
    ASSERT_EQ(payload.has_value(), c.expected.has_value()) << c.text;
    if (payload) {
      EXPECT_EQ(payload->view(), *c.expected) << c.text;
    } else {
      EXPECT_EQ(payload.error(), c.expected.error());
    }
  }
  EXPECT_EQ(encode_text("\xe3\x81\x82", Encoding::Cp932)->view(), "\x82\xa0");
  EXPECT_EQ(encode_text("\xea\xb0\x80", Encoding::Cp932).error(), Cp932Error::UnrepresentableCp932);
}

// A byte with its high bit set anywhere, in the words read eight at a time
// or in the tail after them, makes a text other than ASCII; ASCII encodes to
// itself in CP932.
TEST(TextPayload, AsciiIsTheSameTextInEitherEncoding) {
  const std::string ascii = "All ASCII, 0-9 and ~\\ too: seventeen+";
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(ascii));
  EXPECT_EQ(encode_text(ascii, Encoding::Cp932)->view(), ascii);
  for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{15}, std::size_t{16},
                         ascii.size() - 1}) {
    std::string text = ascii;
    text[at] = static_cast<char>(0x80);
    EXPECT_FALSE(is_ascii(text)) << at;
  }
  EXPECT_FALSE(is_ascii("\x82\xa0"));
}

TEST(TextPayload, DecodeBySessionEncoding) {
  struct Case {
    std::string_view bytes;
    protocol::Encoding encoding;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"", protocol::Encoding::Cp932, ""},
      {"abc", protocol::Encoding::Utf8, "abc"},
      {"\x82\xa0", protocol::Encoding::Cp932, "\xe3\x81\x82"},
      {"\x82\xa0", protocol::Encoding::Utf8, std::nullopt},  // not UTF-8
      {"\xe3\x81\x82", protocol::Encoding::Utf8, "\xe3\x81\x82"},
      {"\xe3\x81\x82", protocol::Encoding::Cp932, std::nullopt},  // not CP932
      {"\xed\xa0\x80", protocol::Encoding::Utf8, std::nullopt},   // surrogate
      {"\x82", protocol::Encoding::Cp932, std::nullopt},
      // ASCII is its own text in both; a byte past it still decides.
      {"a\\b~\x01\x7f", protocol::Encoding::Cp932, "a\\b~\x01\x7f"},
      {"a\\b~\x01\x7f", protocol::Encoding::Utf8, "a\\b~\x01\x7f"},
      {"a long run of plain text\xa1", protocol::Encoding::Cp932, "a long run of plain text\xef\xbd\xa1"},
      {"a long run of plain text\x82", protocol::Encoding::Cp932, std::nullopt},
      {"a long run of plain text\x80", protocol::Encoding::Utf8, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto text = decode_text(c.bytes, c.encoding);
    ASSERT_EQ(text.has_value(), c.expected.has_value()) << c.bytes << " encoding=" << static_cast<int>(c.encoding);
    if (text) {
      EXPECT_EQ(*text, *c.expected);
    }
  }
}

TEST(TextPayload, ErrorTextFrameInRecipientEncoding) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    Encoding encoding;
    std::size_t max_payload;
    std::optional<std::string_view> frame;
  };
  const Case cases[] = {
      {"\xe3\x81\x82", Encoding::Cp932, 8192, "\x02\x00\x94\x01\x82\xa0"sv},
      {"\xe3\x81\x82", Encoding::Utf8, 8192, "\x03\x00\x94\x01\xe3\x81\x82"sv},
      {"", Encoding::Cp932, 8192, "\x00\x00\x94\x01"sv},
      {"caf\xc3\xa9", Encoding::Cp932, 8192, std::nullopt},  // not representable in CP932
      {"abc", Encoding::Utf8, 2, std::nullopt},                // over the payload limit
      {"ab", Encoding::Utf8, 2, "\x02\x00\x94\x01" "ab"sv},
  };
  for (const Case& c : cases) {
    const auto frame = error_text_frame(c.text, c.encoding, c.max_payload);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.text;
    if (frame) {
      EXPECT_EQ(frame->view(), *c.frame) << c.text;
    }
  }
}

}  // namespace
}  // namespace brellix::protocol
