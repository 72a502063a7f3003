#include "channels/channel_text.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_join.h"
#include "encoding/cp932.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class TextTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto wire = m.member.encoding == protocol::Encoding::Utf8 ? std::string(channel) : *encoding::encode_cp932(channel);
    auto outcome = join_channel(context_, snapshot_, policy_, JoinRequest{wire, &m.member, false, "srv", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
  }
  LocalChannelText say(const TestMember& m, std::string_view channel, std::string_view text) {
    return LocalChannelText{m.member.session_key, channel, text, relay_ = std::string(channel) + " " + std::string(text),
                            m.member.encoding, 8192, false};
  }
  std::string relay_;
  ChannelContext context_ = new_channel_context(65535, ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot_;
  ChannelRuntimePolicy policy_{1, true, 10, 100, 8192, true, 1000};
};

TEST_F(TextTest, PublicTextReachesEveryMemberTheSenderIncluded) {
  TestMember a(1, "alice", 1), b(2, "bob", 1, protocol::Encoding::Utf8);
  join(a, "#r");
  join(b, "#r");
  a.received();
  b.received();
  auto delivered = deliver_channel_text(context_, say(a, "#R", "hello there"), false);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->channel_name, "#R");
  EXPECT_EQ(delivered->relay_payload, "#R hello there");
  EXPECT_EQ(a.received(), std::vector<std::string>{"403 #r alice hello there"});
  EXPECT_EQ(b.received(), std::vector<std::string>{"403 #r alice hello there"});
  ASSERT_TRUE(deliver_channel_emote(context_, say(a, "#r", "\"waves\""), false));
  EXPECT_EQ(b.received(), std::vector<std::string>{"824 #r alice \"waves\""});
}

TEST_F(TextTest, OneFramePerEncodingIsSharedBetweenQueues) {
  TestMember a(1, "alice", 1), b(2, "bob", 1), c(3, "carol", 1, protocol::Encoding::Utf8), d(4, "dave", 1, protocol::Encoding::Utf8);
  for (auto* m : {&a, &b, &c, &d}) join(*m, "#r");
  for (auto* m : {&a, &b, &c, &d}) m->received();
  ASSERT_TRUE(deliver_channel_text(context_, say(a, "#r", "hi"), false));
  const auto fa = a.next_push(), fb = b.next_push(), fc = c.next_push(), fd = d.next_push();
  ASSERT_TRUE(fa.size() == 1 && fb.size() == 1 && fc.size() == 1 && fd.size() == 1);
  EXPECT_TRUE(fa[0].shares_storage_with(fb[0]));
  EXPECT_TRUE(fc[0].shares_storage_with(fd[0]));
  EXPECT_FALSE(fa[0].shares_storage_with(fc[0]));
}

TEST_F(TextTest, RefusalsOfLocalTexts) {
  TestMember a(1, "alice", 1), outsider(2, "out", 1);
  join(a, "#r");
  ASSERT_TRUE(register_channel_session(context_, outsider.member.session_key));
  struct Case {
    std::string_view channel;
    std::string_view text;
    bool emote;
    std::uint8_t refusal;
  };
  const Case cases[] = {
      {"#r", "   ", false, 3},   {"#r", ">motd", false, 3}, {"#none", "hi", false, 3},
      {"#r", "\x81", false, 2},  {"#r", "\"\"", true, 3},    {std::string_view("a\nb"), "hi", false, 3},
  };
  for (const auto& c : cases) {
    auto input = say(a, c.channel, c.text);
    auto result = c.emote ? deliver_channel_emote(context_, input, false) : deliver_channel_text(context_, input, false);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), TextFailure::refused(c.refusal)) << c.text;
  }
  EXPECT_EQ(deliver_channel_text(context_, say(outsider, "#r", "hi"), false).error(), TextFailure::refused(3));
  auto silenced = say(a, "#r", "hi");
  silenced.silenced = true;
  EXPECT_EQ(deliver_channel_text(context_, silenced, false).error(), TextFailure::refused(1));
  EXPECT_EQ(deliver_channel_emote(context_, silenced, false).error(), TextFailure::refused(1));
  EXPECT_TRUE(deliver_channel_emote(context_, say(a, "#r", "\"x\""), false));
}

TEST_F(TextTest, CutsAtACharacterBoundaryOfTheSendersEncoding) {
  std::string two_byte;
  for (int i = 0; i < 5000; ++i) two_byte += "\xE3\x81\x82";  // U+3042, two CP932 bytes
  EXPECT_EQ(*cut_text_to_encoded_limit(two_byte, protocol::Encoding::Cp932, 8192), 4096u * 3);
  EXPECT_EQ(*cut_text_to_encoded_limit(two_byte, protocol::Encoding::Cp932, 8191), 4095u * 3);
  EXPECT_EQ(*cut_text_to_encoded_limit(two_byte, protocol::Encoding::Utf8, 8192), 2730u * 3);
  EXPECT_EQ(*cut_text_to_encoded_limit("", protocol::Encoding::Cp932, 1), 0u);
  // Unencodable within the prefix or right after it fails; further on it is not looked at.
  EXPECT_FALSE(cut_text_to_encoded_limit("ab\xF0\x9F\x98\x80", protocol::Encoding::Cp932, 2));
  EXPECT_EQ(*cut_text_to_encoded_limit("abc\xF0\x9F\x98\x80", protocol::Encoding::Cp932, 2), 2u);

  TestMember sender(1, "sender", 1, protocol::Encoding::Cp932), reader(2, "reader", 1, protocol::Encoding::Utf8);
  join(sender, "#r");
  join(reader, "#r");
  reader.received();
  const auto wire = *encoding::encode_cp932(two_byte);
  auto input = say(sender, "#r", wire);
  input.byte_limit = 8191;
  ASSERT_TRUE(deliver_channel_text(context_, input, false));
  const auto frames = reader.received();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), std::string("403 #r sender ").size() + 4095u * 3);
}

TEST_F(TextTest, RecipientsWhoseEncodingCannotCarryTheTextAreSkippedAndCounted) {
  TestMember sender(1, "sender", 1, protocol::Encoding::Utf8), utf8(2, "utf8", 1, protocol::Encoding::Utf8), cp1(3, "cp1", 1), cp2(4, "cp2", 1);
  for (auto* m : {&sender, &utf8, &cp1, &cp2}) join(*m, "#r");
  for (auto* m : {&sender, &utf8, &cp1, &cp2}) m->received();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(deliver_channel_text(context_, say(sender, "#r", "smile \xF0\x9F\x98\x80"), false));
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(utf8.received().size(), 1u);
  EXPECT_TRUE(cp1.received().empty());
  EXPECT_NE(lines.find("BRELLIX_CHANNEL_TEXT_ENCODING_SKIPPED recipients=2"), std::string::npos);
}

TEST_F(TextTest, ModerationAndShouting) {
  auto definition = *new_registered_channel("#mod", "t", false, 0, 100);
  definition.is_moderated = true;
  ASSERT_TRUE(set_channel_voices(definition, {"VOICED"}, false));
  snapshot_.channels.push_back(definition);
  snapshot_.revision = 2;
  TestMember plain(1, "plain", 1), voiced(2, "voiced", 1), shouter(3, "shouter", 1), moderator(4, "mod", 2);
  for (auto* m : {&plain, &voiced, &moderator}) join(*m, "#mod");
  EXPECT_EQ(deliver_channel_text(context_, say(plain, "#mod", "hi"), false).error(), TextFailure::refused(1));
  EXPECT_TRUE(deliver_channel_text(context_, say(voiced, "#mod", "hi"), false));
  EXPECT_TRUE(deliver_channel_emote(context_, say(plain, "#mod", "\"hi\""), false));  // no moderation for emotes

  join(shouter, "#r");
  join(moderator, "#r");
  moderator.received();
  auto quieted = deliver_channel_text(context_, say(shouter, "#r", "HELLO ALL"), true);
  EXPECT_EQ(quieted->relay_payload, "#r hello all");
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"403 #r shouter hello all"});
  EXPECT_EQ(deliver_channel_text(context_, say(shouter, "#r", "123!"), true)->relay_payload, "#r 123!");
  EXPECT_EQ(deliver_channel_text(context_, say(moderator, "#r", "LOUD"), true)->relay_payload, "#r LOUD");
}

TEST_F(TextTest, CloakedSendersAreNamedPerRecipient) {
  TestMember ghost(1, "ghost", 3), user(2, "user", 1), moderator(3, "mod", 2);
  ghost.member.cloaked = true;
  for (auto* m : {&ghost, &user, &moderator}) join(*m, "#r");
  user.received();
  moderator.received();
  ASSERT_TRUE(deliver_channel_text(context_, say(ghost, "#r", "boo"), false));
  EXPECT_EQ(user.received(), std::vector<std::string>{"403 #r Operator boo"});
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"403 #r Cloaked/ghost boo"});
}

TEST_F(TextTest, OperatorTextForms) {
  TestMember op(1, "op", 2), user(2, "user", 1), listed(3, "listed", 1);
  join(op, "#r");
  join(user, "#r");
  join(listed, "#r");
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#r").operators = {"LISTED"};
  }
  for (auto* m : {&op, &user, &listed}) m->received();
  OperatorText input{"boss", 2, false, "#r", "heads up", "#r heads up", protocol::Encoding::Cp932, false, true};
  ASSERT_TRUE(deliver_channel_ops_text(context_, input));  // a non-member of level 2 may speak
  EXPECT_EQ(op.received(), std::vector<std::string>{"404 boss [ops/#r]: heads up"});
  EXPECT_TRUE(user.received().empty());
  EXPECT_EQ(listed.received().size(), 1u);
  input.old_op_say = false;
  ASSERT_TRUE(deliver_channel_ops_text(context_, input));
  EXPECT_EQ(op.received(), std::vector<std::string>{"403 #r ops/boss heads up"});
  input.emote = true;
  const auto japanese = *encoding::encode_cp932("\xE3\x81\x82");
  input.text = japanese;
  EXPECT_EQ(deliver_channel_ops_text(context_, input).error(), TextFailure::refused(4));
  input.level = 1;
  input.text = "x";
  EXPECT_EQ(deliver_channel_ops_text(context_, input).error(), TextFailure::refused(2));
}

TEST_F(TextTest, LinkedTextsAndMotd) {
  TestMember member(1, "m", 1);
  join(member, "#r");
  member.received();
  LinkedChannelText input{404, "remote", 1, false, true, "#r", "hi", protocol::Encoding::Cp932, 8192, false};
  EXPECT_EQ(fan_out_linked_channel_text(context_, input).error(), TextFailure::refused(3));
  input.message_type = 402;
  ASSERT_TRUE(fan_out_linked_channel_text(context_, input));
  EXPECT_EQ(member.received(), std::vector<std::string>{"403 #r remote hi"});
  input.gate = false;
  EXPECT_EQ(fan_out_linked_channel_text(context_, input).error(), TextFailure::refused(3));

  const auto frames = encode_channel_motd_frames("#r", "a\r\n;comment\n\nb\n", protocol::Encoding::Cp932, 2048);
  EXPECT_EQ(testing::frame_texts(frames),
            (std::vector<std::string>{"824 #r Server \"a\"", "824 #r Server \"\"", "824 #r Server \"b\""}));
  EXPECT_TRUE(encode_channel_motd_frames("#r", "", protocol::Encoding::Cp932, 2048).empty());
}

TEST_F(TextTest, RefusedPushesAreCountedAndClosed) {
  TestMember a(1, "a", 1), b(2, "b", 1, protocol::Encoding::Cp932, 1);
  join(a, "#r");
  join(b, "#r");
  ASSERT_TRUE(deliver_channel_text(context_, say(a, "#r", "fill"), false));  // b's one slot is now taken
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(deliver_channel_text(context_, say(a, "#r", "overflow"), false));
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-public attempted=2 failed=1 "
                       "queue_full=1 closed=0"),
            std::string::npos);
  EXPECT_TRUE(b.close_requested());
}

}  // namespace
}  // namespace brellix::channels
