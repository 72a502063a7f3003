#include "protocol/server_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;
using testing::unframe;
using testing::Unframed;

constexpr std::size_t kMax = 65535;

TEST(ServerControl, LinkCommands) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    ServerControlKind kind;
    std::string_view server;
  };
  const Case cases[] = {
      {10100, "hub1 8888", "parsed", ServerControlKind::Connect, "hub1"},
      {10100, "\"hub one\" 8888", "parsed", ServerControlKind::Connect, "hub one"},
      {10100, "", "malformed", ServerControlKind::Connect, ""},
      {10101, "  hub one\t", "parsed", ServerControlKind::Disconnect, "hub one"},
      {10110, "\"hub\"\r\n", "parsed", ServerControlKind::KillServer, "\"hub\""},
      {10110, "   ", "malformed", ServerControlKind::KillServer, ""},
      {10111, "\fhub\x0B", "parsed", ServerControlKind::RemoveServer, "hub\x0B"},
      {10111, "", "malformed", ServerControlKind::RemoveServer, ""},
      {10102, "hub", "other", ServerControlKind::Connect, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " [" << c.payload << "]");
    const auto parsed = parse_server_control(message(c.type, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->server, c.server);
  }
}

TEST(ServerControl, ServerPing) {
  EXPECT_TRUE(parse_server_ping(message(750, "")).is_malformed());
  const auto parsed = parse_server_ping(message(750, "hub1 extra"));
  ASSERT_TRUE(parsed.is_parsed());
  EXPECT_EQ(*parsed, "hub1");
  EXPECT_EQ(unframe(encode_server_ping_frame("hub1 12", kMax)), (Unframed{750, "hub1 12"}));
}

TEST(ServerControl, LinkPingWithAndWithoutPingall) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::int64_t number;
    std::uint32_t time;
    std::optional<std::pair<std::string_view, std::string_view>> pingall;
  };
  const Case cases[] = {
      {"42 1000", "parsed", 42, 1000, std::nullopt},
      {"-42 +1000", "parsed", -42, 1000, std::nullopt},
      {"-9223372036854775808 4294967295", "parsed", INT64_MIN, 4294967295u, std::nullopt},
      {"9223372036854775808 1", "malformed", 0, 0, std::nullopt},
      {"42 -1", "malformed", 0, 0, std::nullopt},
      {"42 4294967296", "malformed", 0, 0, std::nullopt},
      {"42 +", "malformed", 0, 0, std::nullopt},
      {"0x2A 1", "malformed", 0, 0, std::nullopt},
      {"42", "malformed", 0, 0, std::nullopt},
      {"42 1000 pingall bob srv", "parsed", 42, 1000, std::pair{"bob", "srv"}},
      {"42 1000 pingall bob ", "parsed", 42, 1000, std::pair{"bob", ""}},
      {"42 1000 pingall bob  ", "parsed", 42, 1000, std::pair{"bob", " "}},
      {"42 1000 pingall bob", "parsed", 42, 1000, std::nullopt},
      {"42 1000 PINGALL bob srv", "parsed", 42, 1000, std::nullopt},
      {"42 1000 pingall bob srv x", "parsed", 42, 1000, std::nullopt},
      {"42 1000 other bob srv", "parsed", 42, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_10120(message(10120, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->ping_number, c.number);
    EXPECT_EQ(parsed->send_time, c.time);
    ASSERT_EQ(parsed->pingall.has_value(), c.pingall.has_value());
    if (!c.pingall) continue;
    EXPECT_EQ(parsed->pingall->first, c.pingall->first);
    EXPECT_EQ(parsed->pingall->second, c.pingall->second);
  }
}

TEST(ServerControl, LinkPingMessageNeedsNonZeroValues) {
  EXPECT_FALSE(encode_10120_message(0, 123).has_value());
  EXPECT_FALSE(encode_10120_message(7, 0).has_value());
  const auto built = encode_10120_message(7, 123);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(unframe(*built), (Unframed{10120, "7 123"}));
}

TEST(ServerControl, StatisticsLines) {
  EXPECT_EQ(unframe(encode_214_frame(10, 2000, 3221225471, kMax)), (Unframed{214, "10 2000 2"}));
  EXPECT_EQ(unframe(encode_214_frame(0, 0, (std::int64_t{1} << 30), kMax)),
            (Unframed{214, "0 0 1"}));
  EXPECT_EQ(unframe(encode_214_frame(-1, 0, -(std::int64_t{3} << 29), kMax)),
            (Unframed{214, "-1 0 -1"}));

  ServerStatsRecord record;
  record.value1 = 1;
  record.value2 = 2;
  record.value3 = -3;
  record.value4 = 4;
  record.value5 = 5;
  record.value6 = 6;
  record.value7 = 7;
  record.value8 = 8;
  record.value10 = 10;
  record.value11 = 2;
  record.value12 = 1.5;
  record.value13 = 0.004;
  record.value14 = 14;
  record.value15 = 18446744073709551615u;
  EXPECT_EQ(format_10115_text(record),
            "1 2 -3 4 5 6 7 8 0 10 2.00 1.50 0.00 14 18446744073709551615 0");
  record.value13 = 0.006;
  EXPECT_EQ(unframe(encode_10115_frame(record, kMax)).payload,
            "1 2 -3 4 5 6 7 8 0 10 2.00 1.50 0.01 14 18446744073709551615 0");
  EXPECT_EQ(format_10115_text(ServerStatsRecord{}),
            "0 0 0 0 0 0 0 0 0 0 0.00 0.00 0.00 0 0 0");

  // A huge rate is still written in full, never cut or padded with garbage.
  for (const double huge : {1e300, -1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(huge);
    ServerStatsRecord big;
    big.value12 = huge;
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.2f", huge);
    EXPECT_EQ(format_10115_text(big),
              "0 0 0 0 0 0 0 0 0 0 0.00 " + std::string(expected) + " 0.00 0 0 0");
  }
}

TEST(ServerControl, SoftwareListEntries) {
  EXPECT_EQ(unframe(encode_10118_frame("WinMX 3.31", 5, kMax)),
            (Unframed{10118, "\"WinMX 3.31\" 5"}));
  EXPECT_EQ(unframe(encode_10118_frame("winmx", 5, kMax)), (Unframed{10118, "winmx 5"}));
  EXPECT_EQ(unframe(encode_10118_frame("", 1, kMax)), (Unframed{10118, "\"\" 1"}));
  EXPECT_EQ(unframe(encode_empty_10118_frame(kMax)), (Unframed{10118, ""}));
}

TEST(ServerControl, FixedReplies) {
  EXPECT_FALSE(reply_215_with_217(message(216, ""), kMax).has_value());
  const auto reply = reply_215_with_217(message(215, "whatever"), kMax);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->view(), std::string_view("\x00\x00\xD9\x00", 4));

  EXPECT_FALSE(reply_10123_with_10124(message(215, ""), kMax).has_value());
  const auto zeros = reply_10123_with_10124(message(10123, "x"), kMax);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(unframe(*zeros), (Unframed{10124, "0 0 0 0 0"}));
  const auto too_small = reply_10123_with_10124(message(10123, ""), 8);
  ASSERT_TRUE(too_small.has_value());
  EXPECT_EQ(too_small->error(), FrameError::payload_too_large(9, 8));
}

TEST(ServerControl, WholePayloadCommandsAreNeverMalformed) {
  using Parser = ParseOutcome<SharedBytes> (*)(const Message&);
  const std::pair<std::uint16_t, Parser> parsers[] = {
      {810, parse_810},   {8122, parse_8122}, {8123, parse_8123},
      {8126, parse_8126}, {8127, parse_8127}, {8128, parse_8128},
  };
  for (const auto& [type, parse] : parsers) {
    SCOPED_TRACE(type);
    const auto empty = parse(message(type, ""));
    ASSERT_TRUE(empty.is_parsed());
    EXPECT_TRUE(empty->empty());
    const auto text = parse(message(type, " a \"b\" "));
    ASSERT_TRUE(text.is_parsed());
    EXPECT_EQ(*text, " a \"b\" ");
    EXPECT_TRUE(parse(message(type + 1 == 8123 ? 8124 : type + 1, "x")).is_other_type());
  }
  for (const std::uint16_t type : {8105, 8106, 8107}) {
    const auto parsed = parse_8105_8107(message(type, "1.2.3.4 reason"));
    ASSERT_TRUE(parsed.is_parsed());
    EXPECT_EQ(parsed->message_type, type);
    EXPECT_EQ(parsed->payload, "1.2.3.4 reason");
  }
  EXPECT_TRUE(parse_8105_8107(message(8104, "")).is_other_type());
  EXPECT_TRUE(parse_8105_8107(message(8108, "")).is_other_type());
}

}  // namespace
}  // namespace brellix::protocol
