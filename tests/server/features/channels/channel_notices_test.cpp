// Channel notices (text, recipients and admin.action record of each sender),
// the channel notice frame, the sender name, and the mode words.
#include "features/channels/channel_notices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/channel_attributes.h"
#include "features/channels/channel_modes.h"
#include "features/command/category_notices.h"
#include "observability/operation_log.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::ReceivedFrame;

class ChannelNotices : public testing::EffectsTest {
 protected:
  void SetUp() override {
    observability::OperationLogConfig config;
    config.logs_dir = temp_.path() / "logs";
    config.run_dir = temp_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    subscriber_.emplace(log_->feed().subscribe());
    runtime_ = delivered(builder().operation_log(log_));
  }
  void TearDown() override { log_->shutdown(std::chrono::seconds(5)); }

  // The next admin.action event as JSON; null when none is waiting.
  nlohmann::json next_record() {
    auto item = subscriber_->try_take();
    if (!item || !std::holds_alternative<observability::OperationFeedItem>(*item)) return nullptr;
    return nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
  }

  brellix::testing::TempDir temp_;
  observability::OperationRecorder log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> subscriber_;
  CommandRuntime runtime_;
};

TEST_F(ChannelNotices, EachSenderTextAndRecord) {
  auto op = log_in("op", 2);
  struct Case {
    std::function<void()> send;
    std::string_view text;
    std::string_view kind;
    std::string_view target;
    std::optional<std::pair<std::string_view, std::string_view>> detail;
  };
  const Case cases[] = {
      {[&] { send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::Add, "bob"); },
       "nick1 banned bob on Chat", "channelBanAdd", "bob", std::pair{"channel", "Chat"}},
      {[&] { send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::AddByAddress, "10.0.0.1"); },
       "nick1 banned 10.0.0.1 on Chat", "channelBanAdd", "10.0.0.1", std::pair{"channel", "Chat"}},
      {[&] { send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::Remove, "bob"); },
       "nick1 unbanned bob on Chat", "channelBanRemove", "bob", std::pair{"channel", "Chat"}},
      {[&] { send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::Add, std::nullopt); },
       "nick1 banned  on Chat", "channelBanAdd", "", std::pair{"channel", "Chat"}},
      {[&] { send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::Clear, std::nullopt); },
       "nick1 cleared the ban list on Chat", "channelBanClear", "Chat", std::nullopt},
      {[&] { send_channel_drop_notice(runtime_, "nick1", "Chat", "spam"); }, "nick1 dropped channel Chat: spam",
       "channelDrop", "Chat", std::pair{"reason", "spam"}},
      {[&] { send_channel_drop_notice(runtime_, "nick1", "Chat", "  "); }, "nick1 dropped channel Chat:   ",
       "channelDrop", "Chat", std::nullopt},
      {[&] { send_channel_mode_notice(runtime_, "nick1", "Chat", channel_mode_changes_text(0x4, 0x2)); },
       "nick1 changed mode on channel Chat: +PRIVATE -MODERATED", "channelMode", "Chat",
       std::pair{"mode", " +PRIVATE -MODERATED"}},
      {[&] { send_channel_topic_notice(runtime_, "Elite", "nick1", "Chat", "new"); },
       "Elite nick1 changed topic in channel Chat to new", "channelTopic", "Chat", std::pair{"topic", "new"}},
      {[&] { send_channel_created_notice(runtime_, 3, "nick1", "Chat"); }, "Admin nick1 created channel Chat.",
       "channelCreate", "Chat", std::nullopt},
      {[&] {
         send_channel_clear_notice(notice_context_from_session(runtime_), settings::ProtocolLocale::En, "nick1", "Chat",
                                   "flood");
       },
       "nick1 cleared channel Chat: flood", "channelClear", "Chat", std::pair{"reason", "flood"}},
      {[&] { send_channel_operator_notice(runtime_, "nick1", "bob", "Chat", false); },
       "nick1 opped bob on channel Chat.", "channelOperatorAdd", "bob", std::pair{"channel", "Chat"}},
      {[&] { send_channel_operator_notice(runtime_, "nick1", "bob", "Chat", true); },
       "nick1 deopped bob on channel Chat.", "channelOperatorRemove", "bob", std::pair{"channel", "Chat"}},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, std::string(c.text)}})) << c.text;
    auto record = next_record();
    ASSERT_FALSE(record.is_null()) << c.text;
    EXPECT_EQ(record["notice"], c.text);
    EXPECT_EQ(record["mode"], "CHANNEL");
    EXPECT_EQ(record["display"]["kind"], c.kind) << c.text;
    EXPECT_EQ(record["display"]["sourceKind"], "actor");
    EXPECT_EQ(record["display"]["sourceName"], "nick1");
    EXPECT_EQ(record["display"]["target"], c.target) << c.text;
    if (c.detail) {
      ASSERT_EQ(record["display"]["details"].size(), 1u) << c.text;
      EXPECT_EQ(record["display"]["details"][0]["field"], c.detail->first);
      EXPECT_EQ(record["display"]["details"][0]["value"], c.detail->second);
    } else {
      EXPECT_TRUE(!record["display"].contains("details") || record["display"]["details"].empty()) << c.text;
    }
  }
}

TEST_F(ChannelNotices, ListingSendsNothingAndOnlyAdmittingOperatorsReceive) {
  auto excluding = log_in("excluding", 3, kCategoryChannel);
  auto user = log_in("user", 1);
  auto admitting = log_in("admitting", 2);
  send_channel_ban_notice(runtime_, "nick1", "Chat", ChannelBanAction::List, "x");
  EXPECT_TRUE(drain_runtime(admitting).empty());
  EXPECT_TRUE(next_record().is_null());

  send_channel_drop_notice(runtime_, "nick1", "Chat", "r");
  EXPECT_EQ(drain_runtime(admitting).size(), 1u);
  EXPECT_TRUE(drain_runtime(excluding).empty());
  EXPECT_TRUE(drain_runtime(user).empty());
}

TEST_F(ChannelNotices, CreatedNoticeShowsTheCustomLevelName) {
  auto op = log_in("op", 2);
  {
    auto names = settings_->level_names.write();
    ASSERT_TRUE(names);
    (**names)[4] = "VIP";
  }
  send_channel_created_notice(runtime_, 4, "nick1", "Chat");
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "VIP nick1 created channel Chat."}}));
}

TEST(ChannelNoticeFrame, ChannelFormOrPlain) {
  auto channel = build_channel_notice_frame("Chat", "hi", true, protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(channel);
  EXPECT_EQ(testing::split_runtime_frames({*channel}), (std::vector<ReceivedFrame>{{403, "Chat Server hi"}}));
  auto plain = build_channel_notice_frame("Chat", "hi", false, protocol::Encoding::Cp932, 8192);
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::split_runtime_frames({*plain}), (std::vector<ReceivedFrame>{{404, "hi"}}));
  EXPECT_FALSE(build_channel_notice_frame("\xF0\x9F\x98\x80", "hi", true, protocol::Encoding::Cp932, 8192));
  EXPECT_TRUE(build_channel_notice_frame("\xF0\x9F\x98\x80", "hi", true, protocol::Encoding::Utf8, 8192));
}

TEST(ChannelNoticeSender, NameOrOperator) {
  auto channels = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  EXPECT_EQ(resolve_channel_notice_sender(channels, "#nowhere", "nick1"), "nick1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolve_channel_notice_sender(channels, std::string(33, 'c'), "nick1"), "Operator");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_CHANNEL_NOTICE_DEGRADED notice-name error=invalid channel\n");
}

TEST(ChannelModes, WordsAndTexts) {
  EXPECT_EQ(apply_mode_words(0, {"+P", "-MODERATED", "+Registered"}), kChannelModePrivate | kChannelModeRegistered);
  EXPECT_EQ(apply_mode_words(0x4, {"+privat", "private", "+", "++p", "+priv"}), 0x4u);
  EXPECT_EQ(apply_mode_words(0, {"+m", "-m", "+m"}), kChannelModeModerated);
  EXPECT_EQ(apply_mode_words(0x2, {"+p", "-p"}), 0u);
  EXPECT_EQ(apply_mode_words(0x10 | 0x8, {"-t"}), 0x10u);  // other bits untouched

  EXPECT_EQ(channel_mode_changes_text(0x2, 0x4), " -PRIVATE +MODERATED");
  EXPECT_EQ(channel_mode_changes_text(0x5, 0x5), "");
  EXPECT_EQ(channel_mode_changes_text(0x0, 0xF), " +PRIVATE +MODERATED +TOPIC +REGISTERED");
  EXPECT_EQ(channel_modes_text(0), "<empty>");
  EXPECT_EQ(channel_modes_text(0xF), "REGISTERED PRIVATE MODERATED TOPIC");
  EXPECT_EQ(channel_modes_text(0x9), "REGISTERED TOPIC");
}

}  // namespace
}  // namespace brellix::features
