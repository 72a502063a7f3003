#include "protocol/user_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/fields.h"
#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;
using testing::unframe;
using testing::Unframed;

constexpr std::size_t kMax = 65535;

TEST(UserInfo, LinkSpeedChangeReadsAnIntegerLiteralUpToTen) {
  struct Case {
    std::string_view payload;
    std::optional<std::uint32_t> speed;
  };
  const Case cases[] = {
      {"0", 0u},           {"10", 10u},          {"0xA", 10u},         {"$a", 10u},
      {"11", std::nullopt}, {"-1", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
      {"0xFFFFFFFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_700(message(700, c.payload));
    ASSERT_EQ(parsed.is_parsed(), c.speed.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.speed);
    } else {
      EXPECT_TRUE(parsed.is_malformed());
    }
  }
  EXPECT_TRUE(parse_700(message(701, "3")).is_other_type());
}

TEST(UserInfo, DataPortChangeReadsA16BitLiteral) {
  struct Case {
    std::string_view payload;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"6699", 6699},          {"0x1A2B", 0x1A2B},      {"-0", 0},
      {"65536", std::nullopt}, {"-1", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(703, c.payload);
    const auto parsed = parse_703(received);
    ASSERT_EQ(parsed.is_parsed(), c.port.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->port, *c.port);
    EXPECT_EQ(parsed->message.payload, received.payload);
  }
}

TEST(UserInfo, PasswordWhoisAndWhowasNeedAField) {
  const auto password = parse_701(message(701, "\"my secret\" extra"));
  ASSERT_TRUE(password.is_parsed());
  EXPECT_EQ(*password, "my secret");
  EXPECT_TRUE(parse_701(message(701, "")).is_malformed());

  const auto whois = parse_603(message(603, " "));
  ASSERT_TRUE(whois.is_parsed());
  EXPECT_EQ(*whois, " ");
  EXPECT_TRUE(parse_603(message(603, "")).is_malformed());
  const auto whowas = parse_10121(message(10121, "bob extra"));
  ASSERT_TRUE(whowas.is_parsed());
  EXPECT_EQ(*whowas, "bob extra");
  EXPECT_TRUE(parse_10121(message(603, "bob")).is_other_type());
}

TEST(UserInfo, LinkFormsSplitAtTheFirstSpace) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::optional<std::string_view> sender;
    std::string_view value;  // the password, or the port as text
  };
  const Case cases[] = {
      {703, "alice 6699", "alice", "6699"},
      {703, "alice 0x10", "alice", "16"},
      {703, "alice", std::nullopt, ""},
      {703, " alice 6699", std::nullopt, ""},
      {703, "alice ", std::nullopt, ""},
      {703, "alice 70000", std::nullopt, ""},
      {701, "alice P", "alice", "P"},
      {701, "alice \"p w\" x", "alice", "p w"},
      {701, "alice ", std::nullopt, ""},
      {701, "alice", std::nullopt, ""},
      {700, "alice 3", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    if (c.type == 703 || c.type == 700) {
      const auto linked = parse_linked_703(received);
      ASSERT_EQ(linked.has_value(), c.sender.has_value());
      if (!linked) continue;
      EXPECT_EQ(linked->sender, *c.sender);
      EXPECT_EQ(std::to_string(linked->value), c.value);
    } else {
      const auto linked = parse_linked_701(received);
      ASSERT_EQ(linked.has_value(), c.sender.has_value());
      if (!linked) continue;
      EXPECT_EQ(linked->sender, *c.sender);
      EXPECT_EQ(linked->value, c.value);
    }
  }
}

TEST(UserInfo, DataPortLinkMessageNeedsAPlainNickAndAPort) {
  const auto built = encode_703_message("alice", "06699");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(unframe(*built), (Unframed{703, "alice 06699"}));
  EXPECT_TRUE(parse_linked_703(*built).has_value());
  EXPECT_FALSE(encode_703_message("al ice", "6699").has_value());
  EXPECT_FALSE(encode_703_message("", "6699").has_value());
  EXPECT_FALSE(encode_703_message("alice", "70000").has_value());
}

TEST(UserInfo, WhoisReplyHasTenOrSeventeenFields) {
  WhoisRecord record;
  record.nick = "bob";
  record.level = "User";
  record.online_seconds = 3600;
  record.channels = "#a #b ";
  record.status = "Active here";
  record.shared_files = 12;
  record.downloads = 1;
  record.uploads = 2;
  record.link_speed = 10;
  record.client_info = "Client 1.0";
  const Message short_form = encode_604_message(record);
  EXPECT_EQ(unframe(short_form),
            (Unframed{604,
                      "bob \"User\" 3600 \"#a #b \" \"Active here\" 12 1 2 10 \"Client 1.0\""}));
  EXPECT_EQ(split_fields(short_form.payload.view()).size(), 10u);

  record.extended = WhoisExtended{5, 6, "1.2.3.4", "4321", "6699", "anon@srv", "srv"};
  const Message long_form = encode_604_message(record);
  EXPECT_TRUE(long_form.payload.view().ends_with("\"Client 1.0\" 5 6 1.2.3.4 4321 6699 anon@srv srv"));
  EXPECT_EQ(split_fields(long_form.payload.view()).size(), 17u);
}

TEST(UserInfo, OtherRepliesEncodeTheirFields) {
  EXPECT_EQ(unframe(encode_605_message("bob", "Elite", 77)), (Unframed{605, "bob \"Elite\" 77"}));
  EXPECT_EQ(unframe(encode_10121_message("bob", 16909060, "srv", 99, "n/a")),
            (Unframed{10121, "bob 16909060 srv 99 \"n/a\""}));
  EXPECT_EQ(unframe(encode_601_frame("bob", 10, kMax)), (Unframed{601, "bob 10"}));
  EXPECT_EQ(unframe(encode_301_frame("a \"b\"", kMax)), (Unframed{301, "a \"b\""}));
  EXPECT_EQ(unframe(encode_302_frame("bob", kMax)), (Unframed{302, "bob"}));
  EXPECT_EQ(unframe(encode_empty_typed_frame(8, kMax)), (Unframed{8, ""}));
  EXPECT_EQ(unframe(encode_empty_typed_frame(9, kMax)), (Unframed{9, ""}));
  EXPECT_EQ(encode_601_frame("bob", 10, 5).error(), FrameError::payload_too_large(6, 5));
}

TEST(UserInfo, AppendersPutTheSpaceBeforeEachField) {
  ByteBuffer out;
  append_quoted_field(out, "a b");
  append_decimal_field(out, 0);
  append_field(out, "x");
  append_quoted_field(out, "");
  EXPECT_EQ(out.view(), "\"a b\" 0 x \"\"");
}

}  // namespace
}  // namespace brellix::protocol
