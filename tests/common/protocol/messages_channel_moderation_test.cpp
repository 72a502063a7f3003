#include "protocol/channel_moderation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;
using testing::unframe;
using testing::Unframed;

constexpr std::size_t kMax = 65535;

TEST(ChannelModeration, BanCommandsTakeUpToTwoWords) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    ChannelBanKind kind;
    std::string_view channel;
    std::optional<std::string_view> ban;
  };
  const Case cases[] = {
      {422, "#c bob flooding", "parsed", ChannelBanKind::BanAdd, "#c", "bob"},
      {422, "  #c  bob", "parsed", ChannelBanKind::BanAdd, "#c", "bob"},
      {422, "#c", "malformed", ChannelBanKind::BanAdd, "", std::nullopt},
      {423, "#c \"bob", "parsed", ChannelBanKind::BanRemove, "#c", "\"bob"},
      {420, "#c x", "parsed", ChannelBanKind::BanList, "#c", "x"},
      {420, "#c", "parsed", ChannelBanKind::BanList, "#c", std::nullopt},
      {424, "", "malformed", ChannelBanKind::BanClear, "", std::nullopt},
      {424, "#c", "parsed", ChannelBanKind::BanClear, "#c", std::nullopt},
      {8111, "#c\tbob", "parsed", ChannelBanKind::BanIp, "#c", "bob"},
      {8111, "#c", "malformed", ChannelBanKind::BanIp, "", std::nullopt},
      {421, "#c bob", "other", ChannelBanKind::BanList, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_channel_ban_command(message(c.type, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->channel, c.channel);
    EXPECT_EQ(parsed->ban, c.ban);
  }
}

TEST(ChannelModeration, BanListIsLinesThenTheEndFrame) {
  EXPECT_EQ(unframe(encode_421_frame("#c", "a", kMax)), (Unframed{421, "#c a"}));
  EXPECT_EQ(unframe(encode_421_frame("#c", "b", kMax)), (Unframed{421, "#c b"}));
  EXPECT_EQ(unframe(encode_420_frame("#c", kMax)), (Unframed{420, "#c"}));
}

TEST(ChannelModeration, KickReasonIsTheRestFromTheThirdField) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::string_view reason;
  };
  const Case cases[] = {
      {"#c bob", "parsed", ""},
      {"#c bob ", "parsed", ""},
      {"#c bob \"too loud\"", "parsed", "too loud"},
      {"#c bob too loud", "parsed", "too loud"},
      {"#c bob \"a\" b", "parsed", "\"a\" b"},
      {"#c", "malformed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_channel_kick(message(829, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, "#c");
    EXPECT_EQ(parsed->user, "bob");
    EXPECT_EQ(parsed->reason, c.reason);
  }
}

TEST(ChannelModeration, OperatorChangeListsEveryFurtherField) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::vector<std::string_view> users;
  };
  const Case cases[] = {
      {10204, "#c a b", "parsed", {"a", "b"}},
      {10205, "#c a  b", "parsed", {"a", " b"}},
      {10205, "#c \"\" b", "parsed", {"", "b"}},
      {10204, "\"\" a", "malformed", {}},
      {10204, "#c", "malformed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_channel_op_change(message(c.type, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, "#c");
    EXPECT_EQ(parsed->remove, c.type == 10205);
    ASSERT_EQ(parsed->users.size(), c.users.size());
    for (std::size_t i = 0; i < c.users.size(); ++i) EXPECT_EQ(parsed->users[i], c.users[i]);
  }
}

TEST(ChannelModeration, LinkChannelStateNeedsFiveNonEmptyFields) {
  struct Case {
    std::string_view payload;
    bool parsed;
    bool flag_a;
    bool flag_b;
  };
  const Case cases[] = {
      {"#c bob 7 1 0", true, true, false},
      {"#c bob 7 yes 1", true, false, true},
      {"#c bob 7 01 1 extra", true, false, true},
      {"#c bob 7 1", false, false, false},
      {"#c bob \"\" 1 1", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    for (const bool voice : {true, false}) {
      const Message received = message(voice ? 8009 : 8010, c.payload);
      const auto parsed = voice ? parse_channel_voice(received) : parse_channel_public(received);
      ASSERT_EQ(parsed.has_value(), c.parsed);
      if (!parsed) continue;
      EXPECT_EQ(parsed->channel, "#c");
      EXPECT_EQ(parsed->name, "bob");
      EXPECT_EQ(parsed->number, "7");
      EXPECT_EQ(parsed->flag_a, c.flag_a);
      EXPECT_EQ(parsed->flag_b, c.flag_b);
    }
  }
  EXPECT_FALSE(parse_channel_voice(message(8010, "#c bob 7 1 0")).has_value());
  EXPECT_FALSE(parse_channel_public(message(8009, "#c bob 7 1 0")).has_value());
}

TEST(ChannelModeration, LinkChannelStateRoundTrips) {
  EXPECT_EQ(unframe(encode_channel_voice_message("#c", "bob", 7, true, false)),
            (Unframed{8009, "#c bob 7 1 0"}));
  EXPECT_EQ(unframe(encode_channel_public_message("#c", "bob", -3, false, true)),
            (Unframed{8010, "#c bob -3 0 1"}));
  for (const bool a : {false, true}) {
    for (const bool b : {false, true}) {
      const auto parsed = parse_channel_public(encode_channel_public_message("#c", "n", 9, a, b));
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->flag_a, a);
      EXPECT_EQ(parsed->flag_b, b);
    }
  }
}

TEST(ChannelModeration, RedirectAndCycleKeepTheRawRest) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::string_view rest;
  };
  const Case cases[] = {
      {821, "bob server2 8888", "parsed", "server2 8888"},
      {821, "bob \"server 2\" 8888", "parsed", "\"server 2\" 8888"},
      {821, "bob server2", "parsed", "server2"},
      {821, "bob", "malformed", ""},
      {822, "bob meta", "parsed", "meta"},
      {822, "bob \"meta\"", "parsed", "meta"},
      {822, "bob", "malformed", ""},
      {822, "bob \"", "malformed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    const auto parsed = c.type == 821 ? parse_821(received) : parse_822(received);
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->first, "bob");
    EXPECT_EQ(parsed->rest, c.rest);
  }
  EXPECT_TRUE(parse_821(message(822, "bob a b")).is_other_type());
}

}  // namespace
}  // namespace brellix::protocol
