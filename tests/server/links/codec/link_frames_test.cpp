#include "links/codec/link_frames.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace brellix::links {
namespace {

using testing_support::hex_of;
using testing_support::msg;

TEST(LinkFrames, BigEndianSwapsOnlyTheHeaderWords) {
  auto switch_frame = encode_link_frame(msg(920, "00"), 65535, true);
  ASSERT_TRUE(switch_frame);
  EXPECT_EQ(hex_of(switch_frame->view()), "00 02 03 98 30 30");

  const std::string payload(300, 'x');
  auto login = encode_link_frame(msg(8000, payload), 65535, true);
  ASSERT_TRUE(login);
  EXPECT_EQ(hex_of(login->view().substr(0, 4)), "01 2C 1F 40");
  EXPECT_EQ(login->view().substr(4), payload);

  auto little = encode_link_frame(msg(8000, payload), 65535, false);
  ASSERT_TRUE(little);
  EXPECT_EQ(hex_of(little->view().substr(0, 4)), "2C 01 40 1F");
}

TEST(LinkFrames, FrameLimitsAreTheProtocolsErrors) {
  EXPECT_EQ(encode_link_frame(msg(8012, "abc"), 2, true).error(), protocol::FrameError::payload_too_large(3, 2));
  EXPECT_EQ(encode_link_frame(msg(8012, "abc"), 65536, false).error(),
            protocol::FrameError::max_payload_exceeds_wire_limit(65536));
}

TEST(LinkFrames, ErrorNotices) {
  struct Case {
    std::string_view payload;
    std::optional<std::uint8_t> code;
  };
  const Case cases[] = {
      {"404 0 x", 0},          {"404 22 link lost", 22}, {"404 07 x", std::nullopt}, {"404 23 x", std::nullopt},
      {"404 7 ", std::nullopt}, {"404 7", std::nullopt},  {"405 7 x", std::nullopt},  {"404  x", std::nullopt},
      {"404", std::nullopt},    {"404 +7 x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto notice = parse_link_error_notice(msg(8015, c.payload), 65535);
    EXPECT_EQ(notice ? std::optional<std::uint8_t>(notice->code) : std::nullopt, c.code) << c.payload;
  }
  auto notice = parse_link_error_notice(msg(8015, "404 22 link lost"), 65535);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text.view(), "link lost");
  EXPECT_EQ(notice->type, 404);
  EXPECT_FALSE(parse_link_error_notice(msg(8015, "404 1 x"), 6));
  EXPECT_FALSE(parse_link_error_notice(msg(8003, "404 1 x"), 65535));
}

TEST(LinkFrames, PayloadsDecodeInTheLinksTextMode) {
  // 0x83 0x41 is KATAKANA LETTER A in CP932; 0x85 0x40 has no character.
  auto fields = decode_link_fields(LinkTextMode::Cp932, "a \"\x83\x41 b\" c");
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (std::vector<std::string>{"a", "\xe3\x82\xa2 b", "c"}));
  EXPECT_FALSE(decode_link_fields(LinkTextMode::Cp932, "a \x85\x40 c"));
  EXPECT_FALSE(decode_link_fields(LinkTextMode::Utf8, "a \x83\x41 c"));
  EXPECT_EQ(decode_link_fields(LinkTextMode::Utf8, "a \xe3\x82\xa2"), (std::vector<std::string>{"a", "\xe3\x82\xa2"}));
  EXPECT_EQ(decode_link_fields(LinkTextMode::Cp932, ""), std::vector<std::string>{});
  EXPECT_FALSE(read_link_fields(msg(8012, "a"), {8013}, LinkTextMode::Cp932));
}

}  // namespace
}  // namespace brellix::links
