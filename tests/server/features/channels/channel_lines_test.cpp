// Voice and operator notices on every terminal of a user in the channel,
// the per-line builders, channel setting queries and the offline notice.
#include "features/channels/channel_lines.h"

#include <gtest/gtest.h>

#include "channels/channel_attributes.h"
#include "channel_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::ReceivedFrame;

class ChannelLinesTest : public testing::EffectsTest {
 protected:
  void join(const testing::RuntimeTerminal& terminal, std::string nick, std::string_view channel) {
    joiner_.join(channels_, terminal, std::move(nick), channel);
  }

  CommandRuntime runtime_ = delivered(builder());
  channels::ChannelContext channels_ = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  testing::ChannelJoiner joiner_;
};

TEST_F(ChannelLinesTest, VoiceAndOperatorNoticesReachOnlyTerminalsInTheChannel) {
  auto first = log_in("bob", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  auto second = log_in("bob", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 7);
  join(first, "bob", "chat");

  EXPECT_TRUE(notify_other_terminals_in_channel(runtime_, channels_, "Bob", "Chat",
                                                VoiceNotice{settings::ProtocolLocale::En, "op1", true, false, false}));
  EXPECT_EQ(drain_runtime(first), (std::vector<ReceivedFrame>{
                              {404, "Operator op1 gave you permission to speak on channel Chat."}}));
  EXPECT_TRUE(drain_runtime(second).empty());

  EXPECT_TRUE(notify_other_terminals_in_channel(runtime_, channels_, "bob", "Chat",
                                                VoiceNotice{settings::ProtocolLocale::En, "srv", true, true, true}));
  EXPECT_EQ(drain_runtime(first),
            (std::vector<ReceivedFrame>{{403, "Chat Server Server srv gave you permission to speak on channel Chat."}}));
  EXPECT_TRUE(notify_other_terminals_of_channel(runtime_, channels_, "bob", "Chat",
                                                OperatorNotice{settings::ProtocolLocale::En, true, false}));
  EXPECT_TRUE(notify_other_terminals_of_channel(runtime_, channels_, "bob", "Chat",
                                                OperatorNotice{settings::ProtocolLocale::En, false, false}));
  EXPECT_EQ(drain_runtime(first), (std::vector<ReceivedFrame>{{404, "You are no longer operator on channel Chat."},
                                                      {404, "You are operator on channel Chat."}}));

  EXPECT_FALSE(notify_other_terminals_in_channel(runtime_, channels_, "bob", std::string(33, 'c'), VoiceNotice{}));
  EXPECT_FALSE(notify_other_terminals_in_channel(runtime_, channels_, "bob", "other", VoiceNotice{}));
}

TEST_F(ChannelLinesTest, LineBuilders) {
  ::testing::internal::CaptureStderr();
  registry::EncodedFrames frames;
  for (auto line : {"one", "t\xF0\x9F\x98\x80o", "three"}) {
    if (auto frame = channel_line_frame(runtime_, "Ops", line, protocol::Encoding::Cp932)) frames.push_back(*frame);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_CHANNEL_TEXT_DEGRADED error_id=line-encoding\n");
  EXPECT_EQ(testing::split_runtime_frames(frames),
            (std::vector<ReceivedFrame>{{403, "Ops Server one"}, {403, "Ops Server three"}}));

  EXPECT_EQ(testing::split_runtime_frames(ping_sent_channel_frames(runtime_, "Ops", {"a", "b"}, protocol::Encoding::Cp932)),
            (std::vector<ReceivedFrame>{{403, "Ops Server Sending ping to a"}, {403, "Ops Server Sending ping to b"}}));

  auto plain = source_line_frame(runtime_, std::nullopt, "line", protocol::Encoding::Cp932);
  auto from_service = source_line_frame(runtime_, ServerTextSource{ServiceNick::MsgServ}, "line", protocol::Encoding::Cp932);
  auto text = text_line_frame(runtime_, ServerTextSource{ServiceNick::OperServ}, "hi", protocol::Encoding::Cp932);
  ASSERT_TRUE(plain && from_service && text);
  EXPECT_EQ(testing::split_runtime_frames({*plain, *from_service, *text}),
            (std::vector<ReceivedFrame>{{404, "line"}, {205, "MsgServ line"}, {205, "OperServ hi"}}));
  EXPECT_FALSE(text_line_frame(runtime_, ServerTextSource{ServiceNick::OperServ}, "\xF0\x9F\x98\x80", protocol::Encoding::Cp932));
}

// The ping line's pack text is substituted strictly: one that names the
// server twice sends no line rather than the built-in text.
TEST_F(ChannelLinesTest, PingLinesFromAPackTextThatCannotBeFilledAreLeftOut) {
  texts::PackEntries pack;
  pack[{"Servers", "SERVER_PING_SENT"}] = "ping {name} ({name})";
  texts::build_override_table(pack);
  auto frames = ping_sent_channel_frames(runtime_, "Ops", {"a"}, protocol::Encoding::Cp932);
  pack[{"Servers", "SERVER_PING_SENT"}] = "ping -> {name}";
  texts::build_override_table(pack);
  auto filled = ping_sent_channel_frames(runtime_, "Ops", {"a"}, protocol::Encoding::Cp932);
  texts::install_override_table(nullptr);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(testing::split_runtime_frames(filled), (std::vector<ReceivedFrame>{{403, "Ops Server ping -> a"}}));
}

TEST_F(ChannelLinesTest, ChannelSettingQueries) {
  channels::LinkedChannelDefinition definition{2, "Chat", "t", std::nullopt, channels::kModeRegistered, 40, false};
  ASSERT_TRUE(channels::install_registered_channel(channels_, 1, definition));
  {
    auto names = settings_->level_names.write();
    (**names)[2] = "Custom";
  }
  EXPECT_FALSE(answer_channel_setting_query(runtime_, channels_, 823, "3", "Chat", protocol::Encoding::Cp932));
  EXPECT_FALSE(answer_channel_setting_query(runtime_, channels_, 205, "", "Chat", protocol::Encoding::Cp932));
  auto level = answer_channel_setting_query(runtime_, channels_, 823, "   ", "Chat", protocol::Encoding::Cp932);
  ASSERT_TRUE(level && *level);
  EXPECT_EQ(testing::split_runtime_frames(**level), (std::vector<ReceivedFrame>{{403, "Chat Server channel level is Moderator"}}));
  auto limit = answer_channel_setting_query(runtime_, channels_, 826, "", "chat", protocol::Encoding::Cp932);
  ASSERT_TRUE(limit && *limit);
  EXPECT_EQ(testing::split_runtime_frames(**limit), (std::vector<ReceivedFrame>{{403, "chat Server channel limit is 40"}}));
  auto missing = answer_channel_setting_query(runtime_, channels_, 826, "", "nowhere", protocol::Encoding::Cp932);
  ASSERT_TRUE(missing && *missing);
  EXPECT_TRUE((*missing)->empty());
  auto invalid = answer_channel_setting_query(runtime_, channels_, 826, "", std::string(40, 'x'), protocol::Encoding::Cp932);
  ASSERT_TRUE(invalid);
  EXPECT_FALSE(*invalid);
}

TEST_F(ChannelLinesTest, OfflineNoticeCutsAtACharacterBoundary) {
  EXPECT_EQ(testing::split_runtime_frames(build_offline_notice_frames(runtime_, "bob", protocol::Encoding::Cp932, false)),
            (std::vector<ReceivedFrame>{{404, "user bob is not online"}}));
  EXPECT_TRUE(build_offline_notice_frames(runtime_, "bob", protocol::Encoding::Cp932, true).empty());
  // "user " + " is not online" = 19 bytes; 20 more fit, and the name is
  // two-byte CP932 characters, so 10 whole characters remain.
  auto small = delivered(builder().max_payload(39));
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\xE3\x81\x82";
  auto frames = testing::split_runtime_frames(build_offline_notice_frames(small, name, protocol::Encoding::Cp932, false));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 39u);
  std::string expected = "user ";
  for (int i = 0; i < 10; ++i) expected += "\x82\xA0";
  EXPECT_EQ(frames[0].payload, expected + " is not online");
}

}  // namespace
}  // namespace brellix::features
