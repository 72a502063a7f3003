#include "protocol/scalars.h"

#include <gtest/gtest.h>

#include <optional>

namespace brellix::protocol {
namespace {

TEST(ParsePositiveDecimal, RangeAndForm) {
  using E = PositiveDecimalError;
  struct Case {
    std::string_view text;
    std::expected<std::uint32_t, E> expected;
  };
  const Case cases[] = {
      {"1", 1u},
      {"2147483647", 2147483647u},
      {"42", 42u},
      {"0", std::unexpected(E::OutOfRange)},
      {"2147483648", std::unexpected(E::OutOfRange)},
      {"12345678901234567890", std::unexpected(E::OutOfRange)},    // 20 digits, fits 64 bits
      {"99999999999999999999", std::unexpected(E::OutOfRange)},    // 20 digits, past 64 bits
      {"999999999999999999999999", std::unexpected(E::OutOfRange)},
      {"007", std::unexpected(E::NotANumber)},
      {"00", std::unexpected(E::NotANumber)},
      {"+5", std::unexpected(E::NotANumber)},
      {"-5", std::unexpected(E::NotANumber)},
      {"1.5", std::unexpected(E::NotANumber)},
      {"", std::unexpected(E::NotANumber)},
      {" 1", std::unexpected(E::NotANumber)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_positive_decimal(c.text), c.expected) << c.text;
}

TEST(ParseIntLiteral, SignsAndRadixes) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"+17", 17},
      {"-0", 0},
      {"000000000000000000000012", 12},
      {"$ff", 255},
      {"x1F", 31},
      {"X1f", 31},
      {"0XaB", 171},
      {"-0x10", -16},
      {"+0x10", 16},
      {"0x80000000", INT32_MIN},
      {"0xFFFFFFFF", -1},
      {"+0xFFFFFFFF", -1},
      {"-0x80000000", INT32_MIN},
      {"-0x80000001", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"0x100000000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"0xfg", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int_literal(c.text), c.expected) << c.text;
}

TEST(ParseU16Literal, Bounds) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"65535", 65535},   {"0xFFFF", 65535},       {"$10", 16},         {"+6699", 6699},
      {"-0", 0},          {"-0x0", 0},             {"0065535", 65535},  {"65536", std::nullopt},
      {"0x10000", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"0x", std::nullopt}, {"1e3", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_u16_literal(c.text), c.expected) << c.text;
}

TEST(ParsePortOrSpeedValue, ByKind) {
  using K = PortOrSpeedValue::Kind;
  struct Case {
    PortOrSpeedKind kind;
    std::string_view text;
    PortOrSpeedValue expected;
  };
  const Case cases[] = {
      {PortOrSpeedKind::LinkSpeed, "10", {K::Speed, 10}},
      {PortOrSpeedKind::LinkSpeed, "0", {K::Speed, 0}},
      {PortOrSpeedKind::LinkSpeed, "0xA", {K::Speed, 10}},
      {PortOrSpeedKind::LinkSpeed, "11", {K::InvalidValue, 0}},
      {PortOrSpeedKind::LinkSpeed, "fast", {K::InvalidValue, 0}},
      {PortOrSpeedKind::DataPort, "6699", {K::Port, 6699}},
      {PortOrSpeedKind::DataPort, "0", {K::Port, 0}},
      {PortOrSpeedKind::DataPort, "70000", {K::InvalidValue, 0}},
      {PortOrSpeedKind::DataPort, "", {K::InvalidValue, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port_or_speed_value(c.kind, c.text), c.expected) << c.text;
  }
}

TEST(HashFnv1a64, KnownValues) {
  EXPECT_EQ(hash_fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(hash_fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hash_fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Bytes above 0x7F are hashed as unsigned bytes.
  EXPECT_NE(hash_fnv1a64("\x82\xa0"), hash_fnv1a64("\x82\x20"));
}

TEST(IsServerPong, TypeAndName) {
  EXPECT_TRUE(is_server_pong(752, "server"));
  EXPECT_TRUE(is_server_pong(752, "SERVER"));
  EXPECT_TRUE(is_server_pong(752, "Server"));
  EXPECT_FALSE(is_server_pong(751, "server"));
  EXPECT_FALSE(is_server_pong(752, "servers"));
  EXPECT_FALSE(is_server_pong(752, "serve"));
  EXPECT_FALSE(is_server_pong(752, "s\xc3\xa9rvr"));
}

}  // namespace
}  // namespace brellix::protocol
