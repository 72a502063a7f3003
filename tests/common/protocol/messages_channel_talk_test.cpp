#include "protocol/channel_talk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::status_of;
using testing::unframe;
using testing::Unframed;

struct PublicCase {
  std::uint16_t type;
  std::string_view payload;
  std::string_view status;
  std::string_view channel;
  std::string_view text;
};

TEST(ChannelTalk, PublicMessageTakesEverythingAfterTheFirstSpace) {
  const PublicCase cases[] = {
      {402, "#c hello world", "parsed", "#c", "hello world"},
      {402, "#c  hi", "parsed", "#c", " hi"},
      {403, "#c bob said \"this\"", "parsed", "#c", "bob said \"this\""},
      {402, "\"#a b\" hi", "parsed", "\"#a", "b\" hi"},
      {402, "#c \xE3\x81\x82", "parsed", "#c", "\xE3\x81\x82"},  // a non-ASCII byte is text
      {402, "#c   ", "malformed", "", ""},
      {402, "#c \t", "malformed", "", ""},
      {402, "#c ", "malformed", "", ""},
      {402, "#c", "malformed", "", ""},
      {402, " #c hi", "malformed", "", ""},
      {402, "", "malformed", "", ""},
      {404, "#c hi", "other", "", ""},
  };
  for (const PublicCase& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    const auto parsed = parse_public_message(received);
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, c.channel);
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_TRUE(parsed->text.shares_storage_with(received.payload));
  }
}

TEST(ChannelTalk, TopicIsTheRestFromTheSecondField) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::optional<std::string_view> topic;
  };
  const Case cases[] = {
      {"#c", "parsed", std::nullopt},
      {"#c new topic", "parsed", "new topic"},
      {"#c \"new topic\"", "parsed", "new topic"},
      {"#c \"\"", "parsed", ""},
      {"#c \"a\" b", "parsed", "\"a\" b"},
      {"#c \"", "parsed", ""},
      {"", "malformed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_channel_topic(message(410, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->channel, "#c");
    ASSERT_EQ(parsed->topic.has_value(), c.topic.has_value());
    if (c.topic) {
      EXPECT_EQ(*parsed->topic, *c.topic);
    }
  }
  EXPECT_TRUE(parse_channel_topic(message(411, "#c x")).is_other_type());
}

TEST(ChannelTalk, EmoteAnd8118QuoteTheirText) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    std::string_view status;
    std::string_view target;
    std::string_view quoted_text;
  };
  const Case cases[] = {
      {824, "#c \"waves\"", "parsed", "#c", "\"waves\""},
      {824, "#c waves hello", "parsed", "#c", "\"waves hello\""},
      {824, "#c", "parsed", "#c", "\"\""},
      {824, "", "malformed", "", ""},
      {8118, "x hi there", "parsed", "x", "\"hi there\""},
      {8118, "x \"\"", "malformed", "", ""},
      {8118, "\"\" text", "malformed", "", ""},
      {8118, "x", "malformed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Message received = message(c.type, c.payload);
    const auto parsed = c.type == 824 ? parse_824(received) : parse_8118(received);
    ASSERT_EQ(status_of(parsed), c.status);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->quoted_text, c.quoted_text);
  }
  EXPECT_TRUE(parse_824(message(8118, "x y")).is_other_type());
  EXPECT_TRUE(parse_8118(message(824, "x y")).is_other_type());
}

TEST(ChannelTalk, ChannelWallopNeedsAChannelAndText) {
  struct Case {
    std::string_view payload;
    std::string_view status;
    std::string_view text;
  };
  const Case cases[] = {
      {"#c alert all", "parsed", "alert all"},
      {"#c \"alert\"", "parsed", "alert"},
      {"#c \"\"", "malformed", ""},
      {"#c \"", "malformed", ""},
      {"#c", "malformed", ""},
      {"\"\" alert", "malformed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto parsed = parse_10208(message(10208, c.payload));
    ASSERT_EQ(status_of(parsed), c.status);
    if (parsed) {
      EXPECT_EQ(parsed->text, c.text);
    }
  }
}

TEST(ChannelTalk, EncodersJoinFieldsWithoutQuoting) {
  constexpr std::size_t kMax = 65535;
  EXPECT_EQ(unframe(encode_public_message_frame("#c", "Server", "a b", kMax)),
            (Unframed{403, "#c Server a b"}));
  EXPECT_EQ(unframe(encode_410_frame("#c", "new topic", kMax)), (Unframed{410, "#c new topic"}));
  EXPECT_EQ(unframe(encode_channel_emote_frame("#c", "bob", "\"waves\"", kMax)),
            (Unframed{824, "#c bob \"waves\""}));
  EXPECT_EQ(unframe(encode_server_private_frame("ChanServ", "hello there", kMax)),
            (Unframed{205, "ChanServ hello there"}));
  EXPECT_EQ(unframe(build_628_message("Server", "news")), (Unframed{628, "Server news"}));
  EXPECT_EQ(unframe(build_two_field_message(9, "", "x")), (Unframed{9, " x"}));
}

TEST(ChannelTalk, JoinedPayloadOverTheMaximumFails) {
  // "#c bob " is 7 bytes; a 3-byte text makes 10.
  const auto fits = encode_public_message_frame("#c", "bob", "abc", 10);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 14u);
  const auto over = encode_public_message_frame("#c", "bob", "abcd", 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), FrameError::payload_too_large(11, 10));
  EXPECT_EQ(encode_410_frame("#c", "", 65536).error(),
            FrameError::max_payload_exceeds_wire_limit(65536));
}

TEST(ChannelTalk, SplitTargetAndTextKeepsTheWholePayload) {
  const Message received = message(10204, "bob hi \"there\" you");
  const auto split = split_target_and_text(received);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->target, "bob");
  EXPECT_EQ(split->text, "hi \"there\" you");
  EXPECT_EQ(split->payload, received.payload);

  const auto alone = split_target_and_text(message(10204, "bob"));
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->text.empty());
  EXPECT_FALSE(split_target_and_text(message(10204, "")).has_value());
}

}  // namespace
}  // namespace brellix::protocol
