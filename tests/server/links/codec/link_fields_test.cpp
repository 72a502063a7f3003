#include "links/codec/link_fields.h"

#include <gtest/gtest.h>

#include <limits>

#include "protocol/fields.h"

namespace brellix::links {
namespace {

TEST(LinkFieldValues, DecimalReaders) {
  struct Case {
    std::string_view text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"+7", 7}, {"-0", 0}, {"+", 0}, {"", 0}, {"-12", -12}, {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1 ", 0}, {"0x10", 0}, {"+-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal_u32("-1"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296a"), 0u);
  EXPECT_EQ(parse_decimal_u32("4294967297"), 1u);
}

TEST(LinkFieldValues, FieldI32) {
  const std::vector<std::string> fields{"", "2147483648", "-2147483648", "+12", "x"};
  EXPECT_FALSE(parse_field_i32(fields, 0));
  EXPECT_FALSE(parse_field_i32(fields, 1));
  EXPECT_EQ(parse_field_i32(fields, 2), -2147483647 - 1);
  EXPECT_EQ(parse_field_i32(fields, 3), 12);
  EXPECT_FALSE(parse_field_i32(fields, 4));
  EXPECT_FALSE(parse_field_i32(fields, 5));
}

TEST(LinkFieldValues, LinkIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"x1F", 31},
      {"-$10", -16},
      {"0X7fffffffffffffff", 9223372036854775807},
      {"$ffffffffffffffff", -1},
      {"0x10000000000000000", std::nullopt},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"-0x8000000000000001", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+10", 10},
      {"-10", -10},
      {"+-10", std::nullopt},
      {"0x1g", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link_integer(c.text), c.value) << c.text;
}

TEST(LinkFieldValues, QuotedFieldWriter) {
  std::string payload;
  push_quoted_field(payload, "");
  payload += ' ';
  push_quoted_field(payload, "a b");
  payload += ' ';
  push_quoted_field(payload, "say\"hi");
  EXPECT_EQ(payload, "\"\" \"a b\" say\"hi");
}

TEST(LinkFieldValues, RecodingThePayloadPrefix) {
  // U+30A2 is E3 82 A2 in UTF-8 and 83 41 in CP932.
  const std::string utf8 = "\xe3\x82\xa2 rest";
  EXPECT_EQ(recode_payload_prefix(utf8, LinkTextMode::Utf8, 3, LinkTextMode::Cp932), "\x83\x41 rest");
  EXPECT_EQ(recode_payload_prefix(utf8, LinkTextMode::Utf8, utf8.size(), LinkTextMode::Cp932), "\x83\x41 rest");
  EXPECT_FALSE(recode_payload_prefix(utf8, LinkTextMode::Utf8, utf8.size() + 1, LinkTextMode::Cp932));
  EXPECT_EQ(recode_payload_prefix("\x83\x41 x", LinkTextMode::Cp932, 2, LinkTextMode::Utf8), "\xe3\x82\xa2 x");
  // A prefix that cuts a character in two does not convert.
  EXPECT_FALSE(recode_payload_prefix(utf8, LinkTextMode::Utf8, 2, LinkTextMode::Cp932));
  // Same modes: a copy, nothing checked.
  EXPECT_EQ(recode_payload_prefix("\xff", LinkTextMode::Utf8, 1, LinkTextMode::Utf8), "\xff");
}

}  // namespace
}  // namespace brellix::links
