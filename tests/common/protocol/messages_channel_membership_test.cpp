#include "protocol/channel_membership.h"

#include <gtest/gtest.h>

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

TEST(ChannelMembership, MemberLinesAndListsEncodeTheirFields) {
  EXPECT_EQ(unframe(encode_channel_member_frame(406, "#c", "bob", 120, 6, kMax)),
            (Unframed{406, "#c bob 120 6"}));
  EXPECT_EQ(unframe(encode_channel_member_frame(407, "#c", "bob", 18446744073709551615u, 255, kMax)),
            (Unframed{407, "#c bob 18446744073709551615 255"}));
  EXPECT_EQ(unframe(encode_names_entry_frame("#c", "amy", 0, 0, kMax)),
            (Unframed{825, "#c amy 0 0"}));
  EXPECT_EQ(unframe(encode_618_frame("#c", 12, "hello world", kMax)),
            (Unframed{618, "#c 12 hello world"}));
  EXPECT_EQ(unframe(encode_empty_617_frame(kMax)), (Unframed{617, ""}));
  EXPECT_EQ(unframe(encode_empty_827_frame(kMax)), (Unframed{827, ""}));
  EXPECT_EQ(unframe(encode_empty_830_frame(kMax)), (Unframed{830, ""}));
  EXPECT_EQ(unframe(encode_430_message("alice", "#c", "hi")),
            (Unframed{430, "alice #c \"hi\" 0 0"}));
}

TEST(ChannelMembership, FullChannelLineQuotesTheTopicOnlyWhenNeeded) {
  struct Case {
    std::string_view topic;
    std::string_view payload;
  };
  const Case cases[] = {
      {"hello world", "#c 3 1 2 40 \"hello world\""},
      {"hello", "#c 3 1 2 40 hello"},
      {"", "#c 3 1 2 40 \"\""},
      {"   ", "#c 3 1 2 40 \"\""},
      {"\t", "#c 3 1 2 40 \"\""},
      {"\xE3\x81\x82", "#c 3 1 2 40 \xE3\x81\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(unframe(encode_828_frame("#c", 3, 1, 2, 40, c.topic, kMax)),
              (Unframed{828, std::string(c.payload)}));
  }
}

TEST(ChannelMembership, LevelLimitAndNamesRequestsReadTheirFields) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::string_view channel;
    std::string_view value;
  };
  const Case cases[] = {
      {823, "#c 3 extra", "parsed", "#c", "3"},
      {823, "#c", "malformed", "", ""},
      {826, "#c \"\"", "parsed", "#c", ""},
      {826, "#c 50", "parsed", "#c", "50"},
      {830, "#c x", "parsed", "#c", ""},
      {830, "", "malformed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    if (c.type == 830) {
      const auto parsed = parse_830(received);
      ASSERT_EQ(status_of(parsed), c.status);
      if (parsed) {
        EXPECT_EQ(*parsed, c.channel);
      }
      continue;
    }
    const auto parsed =
        c.type == 823 ? parse_channel_level(received) : parse_channel_limit(received);
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, c.channel);
    EXPECT_EQ(parsed->value, c.value);
  }
  EXPECT_TRUE(parse_channel_level(message(826, "#c 3")).is_other_type());
  EXPECT_TRUE(parse_channel_limit(message(823, "#c 3")).is_other_type());
}

TEST(ChannelMembership, ChannelModeSplitsAtAnyWhitespace) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::string_view channel;
    std::vector<std::string> modes;
  };
  const Case cases[] = {
      {"#c  +m -t", "parsed", "#c", {"+m", "-t"}},
      {"#c  +m\t-t", "parsed", "#c", {"+m", "-t"}},
      {"\r\n#c\f\"+m\"", "parsed", "#c", {"\"+m\""}},
      {"#c", "parsed", "#c", {}},
      {"   ", "malformed", "", {}},
      {"", "malformed", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_channel_mode(message(10209, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, c.channel);
    EXPECT_EQ(parsed->modes, c.modes);
  }
}

TEST(ChannelMembership, DropAndClearTakeAWordAndTheRest) {
  const auto drop = parse_10207(message(10207, "  #c  \"no longer needed\""));
  ASSERT_TRUE(drop.is_parsed());
  EXPECT_EQ(drop->word, "#c");
  EXPECT_EQ(drop->rest, "no longer needed");
  const auto clear = parse_820(message(820, "#c"));
  ASSERT_TRUE(clear.is_parsed());
  EXPECT_EQ(clear->word, "#c");
  EXPECT_TRUE(clear->rest.empty());
  EXPECT_TRUE(parse_820(message(820, "\t ")).is_malformed());
  EXPECT_TRUE(parse_820(message(10207, "#c")).is_other_type());
}

TEST(ChannelMembership, InviteOrderDependsOnTheType) {
  for (const auto& [type, payload] : {std::pair<std::uint16_t, std::string_view>{430, "bob #c"},
                                      {10210, "#c bob"},
                                      {430, "bob #c extra"}}) {
    SCOPED_TRACE(payload);
    const auto parsed = parse_channel_invite(message(type, payload));
    ASSERT_TRUE(parsed.is_parsed());
    EXPECT_EQ(parsed->user, "bob");
    EXPECT_EQ(parsed->channel, "#c");
  }
  EXPECT_TRUE(parse_channel_invite(message(430, "bob")).is_malformed());
  EXPECT_TRUE(parse_channel_invite(message(431, "bob #c")).is_other_type());
}

}  // namespace
}  // namespace brellix::protocol
