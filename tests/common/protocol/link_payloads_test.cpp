#include "protocol/link_payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::protocol {
namespace {

constexpr std::size_t kLimit = 65535;

Message msg(std::uint16_t type, std::string_view payload) {
  return Message{type, SharedBytes::copy_of(payload)};
}

TEST(LinkEnvelopeTest, Parses8003) {
  const Message m = msg(8003, "404 7 abc");
  const auto envelope = parse_8003_envelope(m, kLimit);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->inner_type, 404);
  EXPECT_EQ(envelope->origin, RouteId{7});
  EXPECT_EQ(envelope->inner_payload.view(), "abc");
  EXPECT_TRUE(envelope->inner_payload.shares_storage_with(m.payload));
  EXPECT_TRUE(envelope->message.payload.shares_storage_with(m.payload));

  const auto empty_inner = parse_8003_envelope(msg(8003, "0 7 "), kLimit);
  ASSERT_TRUE(empty_inner.has_value());
  EXPECT_EQ(empty_inner->inner_type, 0);
  EXPECT_TRUE(empty_inner->inner_payload.empty());

  const auto spaced = parse_8003_envelope(msg(8003, "404 2147483647  a b "), kLimit);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->origin, RouteId{2147483647});
  EXPECT_EQ(spaced->inner_payload.view(), " a b ");

  struct Case {
    std::uint16_t type;
    std::string payload;
    std::size_t limit;
    LinkParseError expected;
  };
  const std::vector<Case> cases = {
      {8007, "404 7 abc", kLimit, LinkParseError::OtherType},
      {8003, "404 7 abc", 8, LinkParseError::TooLong},
      // The limit is checked before any field is looked at.
      {8003, "x y z", 4, LinkParseError::TooLong},
      {8003, "0404 7 abc", kLimit, LinkParseError::Malformed},
      {8003, "404 07 abc", kLimit, LinkParseError::Malformed},
      {8003, "404 0 abc", kLimit, LinkParseError::Malformed},
      {8003, "404 -7 abc", kLimit, LinkParseError::Malformed},
      {8003, "404 2147483648 abc", kLimit, LinkParseError::Malformed},
      {8003, "404 7", kLimit, LinkParseError::Malformed},
      {8003, "404", kLimit, LinkParseError::Malformed},
      {8003, " 404 7 abc", kLimit, LinkParseError::Malformed},
      {8003, "65536 7 abc", kLimit, LinkParseError::Malformed},
      {8003, "+404 7 abc", kLimit, LinkParseError::Malformed},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_8003_envelope(msg(c.type, c.payload), c.limit);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_EQ(parsed.error(), c.expected) << c.payload;
  }
  EXPECT_TRUE(parse_8003_envelope(msg(8003, "404 7 abc"), 9).has_value());
}

TEST(LinkEnvelopeTest, RouteOnly) {
  struct Case {
    std::string payload;
    std::size_t limit;
    std::optional<std::uint32_t> route;
  };
  const std::vector<Case> cases = {
      {"70000 7 x", kLimit, 7},
      {"70000 7", kLimit, 7},
      {"2147483647 9 x", kLimit, 9},
      {"65535 7 x", kLimit, std::nullopt},
      {"2147483648 7 x", kLimit, std::nullopt},
      {"99999999999999999999 7 x", kLimit, std::nullopt},
      {"070000 7 x", kLimit, std::nullopt},
      {"70000 07 x", kLimit, std::nullopt},
      {"70000x 7 x", kLimit, std::nullopt},
      {"70000", kLimit, std::nullopt},
      {"", kLimit, std::nullopt},
      {"70000 7 x", 8, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto route = parse_8003_route_only(msg(8003, c.payload), c.limit);
    ASSERT_EQ(route.has_value(), c.route.has_value()) << c.payload;
    if (route) {
      EXPECT_EQ(route->value, *c.route);
    }
  }
  EXPECT_FALSE(parse_8003_route_only(msg(8007, "70000 7 x"), kLimit).has_value());
}

TEST(LinkEnvelopeTest, Notices) {
  const Message m = msg(8003, "8015 3 404 22 server going down");
  const auto notice = parse_8003_notice(m, kLimit);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->category, 22);
  EXPECT_EQ(notice->origin, RouteId{3});
  EXPECT_EQ(notice->text.view(), "server going down");
  EXPECT_TRUE(notice->text.shares_storage_with(m.payload));

  const auto zero = parse_8003_notice(msg(8003, "8015 3 404 0 x"), kLimit);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->category, 0);

  struct Case {
    std::string payload;
    std::size_t limit;
    LinkParseError expected;
  };
  const std::vector<Case> cases = {
      {"8015 3 404 23 x", kLimit, LinkParseError::Malformed},
      {"8015 3 404 05 x", kLimit, LinkParseError::Malformed},
      {"8015 3 404 x x", kLimit, LinkParseError::Malformed},
      {"8015 3 404  x", kLimit, LinkParseError::Malformed},
      {"8015 3 404 300 x", kLimit, LinkParseError::Malformed},
      {"8015 3 404 3", kLimit, LinkParseError::Malformed},
      {"8015 3 404 3 ", kLimit, LinkParseError::EmptyText},
      {"8015 3 405 3 x", kLimit, LinkParseError::Malformed},
      {"8015 3 404", kLimit, LinkParseError::Malformed},
      {"404 3 404 3 x", kLimit, LinkParseError::Malformed},
      {"8015 0 404 3 x", kLimit, LinkParseError::Malformed},
      {"8015 3 404 3 x", 13, LinkParseError::TooLong},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_8003_notice(msg(8003, c.payload), c.limit);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_EQ(parsed.error(), c.expected) << c.payload;
  }
  EXPECT_EQ(parse_8003_notice(msg(8015, "404 3 x"), kLimit).error(), LinkParseError::OtherType);
}

TEST(LinkEnvelopeTest, NoticeCategoryBits) {
  EXPECT_EQ(notice_category_mode_bit(0), 0x4000u);
  EXPECT_EQ(notice_category_mode_bit(5), 0x100u);
  EXPECT_EQ(notice_category_mode_bit(16), 0x4u);
  EXPECT_EQ(notice_category_mode_bit(21), 0x1000000u);
  EXPECT_EQ(notice_category_mode_bit(22), 0x4000000u);
  for (const std::uint8_t none : {1, 2, 3, 4, 23, 255}) {
    EXPECT_FALSE(notice_category_mode_bit(none).has_value()) << int{none};
  }
}

TEST(LinkEnvelopeTest, Encoders) {
  const Message inner = msg(404, "abc");
  const auto e = encode_8003_message(7, inner, kLimit);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message_type, 8003);
  EXPECT_EQ(e->payload.view(), "404 7 abc");
  EXPECT_EQ(encode_8003_message(-7, inner, kLimit)->payload.view(), "404 -7 abc");
  EXPECT_EQ(encode_8003_message(7, inner, 8).error(), LinkEncodeError::TooLong);
  EXPECT_TRUE(encode_8003_message(7, inner, 9).has_value());

  // The room left for the inner payload is exactly what the envelope accepts.
  const std::size_t room = envelope_payload_room(404, 7, 100);
  EXPECT_EQ(room, 94u);
  EXPECT_TRUE(encode_8003_message(7, msg(404, std::string(room, 'x')), 100).has_value());
  EXPECT_FALSE(encode_8003_message(7, msg(404, std::string(room + 1, 'x')), 100).has_value());
  EXPECT_EQ(envelope_payload_room(404, -2147483647 - 1, 100), 100u - 3 - 11 - 2);
  EXPECT_EQ(envelope_payload_room(65535, 1, 8), 0u);
  EXPECT_EQ(envelope_payload_room(65535, 1, 5), 0u);

  const auto notice = encode_8015_message(22, "bye", kLimit);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->message_type, 8015);
  EXPECT_EQ(notice->payload.view(), "404 22 bye");
  EXPECT_EQ(encode_8015_message(22, "bye", 9).error(), LinkEncodeError::TooLong);

  // An encoded notice inside an envelope reads back.
  const auto wrapped = encode_8003_message(5, *notice, kLimit);
  const auto read = parse_8003_notice(*wrapped, kLimit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->category, 22);
  EXPECT_EQ(read->text.view(), "bye");
}

TEST(LinkRelayTest, Parses8007) {
  const auto relayed = parse_8007(msg(8007, "1 2 0404 payload"), kLimit);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->target, RouteId{1});
  EXPECT_EQ(relayed->origin, RouteId{2});
  EXPECT_EQ(relayed->inner_type, 404);
  EXPECT_EQ(relayed->inner_payload.view(), "payload");
  const auto empty_inner = parse_8007(msg(8007, "1 2 404 "), kLimit);
  ASSERT_TRUE(empty_inner.has_value());
  EXPECT_TRUE(empty_inner->inner_payload.empty());

  for (const std::string_view payload :
       {"0 2 404 x", "1 -2 404 x", "1 2 65536 x", "1 2 404", "1 2", "01 2 404 x", "1 2 x4 y"}) {
    EXPECT_EQ(parse_8007(msg(8007, payload), kLimit).error(), LinkParseError::Malformed)
        << payload;
  }
  EXPECT_EQ(parse_8007(msg(8007, "1 2 404 x"), 8).error(), LinkParseError::TooLong);
  EXPECT_EQ(parse_8007(msg(8003, "1 2 404 x"), kLimit).error(), LinkParseError::OtherType);

  const auto encoded = encode_8007_message(1, -2, msg(404, "a b"), kLimit);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->message_type, 8007);
  EXPECT_EQ(encoded->payload.view(), "1 -2 404 a b");
  EXPECT_EQ(encode_8007_message(1, 2, msg(404, "a b"), 10).error(), LinkEncodeError::TooLong);
}

TEST(LinkRelayTest, Addressed8100) {
  const auto addressed = parse_8100(msg(8100, "alice 404 hello world"), kLimit);
  ASSERT_TRUE(addressed.has_value());
  EXPECT_EQ(addressed->addressee.view(), "alice");
  EXPECT_EQ(addressed->inner_payload.view(), "hello world");
  EXPECT_EQ(addressed->inner_type, 404);

  // Leading zeros of the inner type are accepted; the inner payload may be empty.
  const auto padded = parse_8100(msg(8100, "bob 0205 "), kLimit);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->addressee.view(), "bob");
  EXPECT_EQ(padded->inner_type, 205);
  EXPECT_TRUE(padded->inner_payload.empty());

  // The old order (inner type first) no longer reads: "alice" is no type.
  for (const std::string_view payload :
       {" 404 x", "", "alice 404", "alice", "404 alice y", "a 70000 y", "a x4 y"}) {
    EXPECT_EQ(parse_8100(msg(8100, payload), kLimit).error(), LinkParseError::Malformed)
        << payload;
  }
  EXPECT_EQ(parse_8100(msg(8100, "a 404 b"), 6).error(), LinkParseError::TooLong);

  const auto encoded = encode_8100_message("alice", msg(205, "x y"), kLimit);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->message_type, 8100);
  EXPECT_EQ(encoded->payload.view(), "alice 205 x y");
  const auto reread = parse_8100(*encoded, kLimit);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->addressee.view(), "alice");
  EXPECT_EQ(reread->inner_type, 205);
  EXPECT_EQ(reread->inner_payload.view(), "x y");
  EXPECT_EQ(encode_8100_message("", msg(205, "x"), kLimit).error(), LinkEncodeError::InvalidField);
  EXPECT_EQ(encode_8100_message("a b", msg(205, "x"), kLimit).error(),
            LinkEncodeError::InvalidField);
  EXPECT_EQ(encode_8100_message("alice", msg(205, "x"), 10).error(), LinkEncodeError::TooLong);
}

TEST(LinkUserUpdateTest, Parses8017) {
  struct Case {
    std::string payload;
    std::optional<std::uint8_t> speed;  // nothing: the update does not parse
  };
  const std::vector<Case> cases = {
      {"bob 1 2 3 4 5 6 7 8", 7},
      {"  bob  1 2 3 4 5 6 Cable/DSL 8  ", 8},
      {"bob 1 2 3 4 5 6 T3 8", 10},
      {"bob 1 2 3 4 5 6 300 8", 44},
      {"bob 1 2 3 4 5 6 128k 8", 6},
      {"bob 1 2 3 4 5 6 56K 8", 4},
      {"bob 1 2 3 4 5 6 T1 8", 9},
      {"bob 1 2 3 4 5 6 x 8", 0},
      {"bob 1 2 3 4 5 6 modem 8", 0},
      {"bob 1 2 3 4 5 6 99999999999 8", 0},
      {"bob 1 2 3 4 5 6 7 8 9 10", 7},
      {"bob 1 2 3 4 5 6 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto update = parse_8017(msg(8017, c.payload));
    ASSERT_EQ(update.has_value(), c.speed.has_value()) << c.payload;
    if (!update) continue;
    EXPECT_EQ(update->name, "bob");
    EXPECT_EQ(update->link_speed, *c.speed) << c.payload;
  }

  const auto numbers = parse_8017(msg(8017, "bob 65537 -1 0x10 x $ff 7 9 -40000"));
  ASSERT_TRUE(numbers.has_value());
  const std::array<std::optional<std::uint16_t>, 7> expected = {
      1, 65535, 16, std::nullopt, 255, 7, static_cast<std::uint16_t>(-40000 & 0xFFFF)};
  EXPECT_EQ(numbers->numbers, expected);
  EXPECT_FALSE(parse_8017(msg(8018, "bob 1 2 3 4 5 6 7 8")).has_value());
}

TEST(LinkSmallMessagesTest, Opaque) {
  EXPECT_EQ(parse_8004(msg(8004, "\x01 anything"))->view(), "\x01 anything");
  EXPECT_FALSE(parse_8004(msg(8109, "x")).has_value());
  EXPECT_EQ(parse_8109(msg(8109, ""))->view(), "");
  EXPECT_FALSE(parse_8109(msg(8004, "x")).has_value());
}

TEST(LinkSmallMessagesTest, Ghost8120) {
  EXPECT_EQ(parse_8120(msg(8121, "a b")).status, Parse8120Status::OtherType);
  EXPECT_EQ(parse_8120(msg(8120, "")).status, Parse8120Status::EmptyPayload);
  EXPECT_EQ(parse_8120(msg(8120, "alice")).status, Parse8120Status::FewerThanTwoFields);
  const auto two = parse_8120(msg(8120, "alice secret extra"));
  EXPECT_EQ(two.status, Parse8120Status::Parsed);
  EXPECT_EQ(two.first.view(), "alice");
  EXPECT_EQ(two.second.view(), "secret");

  const auto frame = encode_empty_8120_frame(65535);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->view(), std::string_view("\x00\x00\xb8\x1f", 4));
  EXPECT_FALSE(encode_empty_8120_frame(65536).has_value());
}

TEST(LinkPayloadRanges, RangesAndSplits) {
  EXPECT_EQ(route_id_from_int(1), RouteId{1});
  EXPECT_EQ(route_id_from_int(2147483647), RouteId{2147483647});
  for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483648}}) {
    EXPECT_FALSE(route_id_from_int(bad).has_value()) << bad;
  }

  EXPECT_EQ(parse_decimal_u16("0404"), 404);
  EXPECT_EQ(parse_decimal_u16("65535"), 65535);
  EXPECT_EQ(parse_decimal_u16("0000000000065535"), 65535);
  for (const std::string_view bad : {"", "65536", "+1", "-0", "1 ", "99999999999"}) {
    EXPECT_FALSE(parse_decimal_u16(bad).has_value()) << bad;
  }

  const auto split = split_at_first_space("a b c");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "a");
  EXPECT_EQ(split->second, "b c");
  EXPECT_FALSE(split_at_first_space("abc").has_value());
}

}  // namespace
}  // namespace brellix::protocol
