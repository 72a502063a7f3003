#include "features/channels/channel_operator_notices.h"

#include <gtest/gtest.h>

#include "testkit/channels_fixture.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class OperatorNoticesTest : public testing::ChannelsTest {
 protected:
  std::string render(texts::Key key, std::initializer_list<texts::TextParam> params) {
    return texts::render_protocol_text(key, settings::ProtocolLocale::En, params);
  }
};

TEST_F(OperatorNoticesTest, TargetInTheChannelHearsItOnlyThere) {
  auto mod = member("mod", registry::kLevelModerator);
  auto in = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 3);
  auto out = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 3);
  enter(mod, "room");
  enter(in, "room");
  (void)testing::drain_database(in);
  run(notify_channel_operator_target(runtime(), lists_.channel, "bob", "room", false, true));
  EXPECT_EQ(testing::drain_database(in), (std::vector<DatabaseFrame>{{403, "room Server " + render(texts::Key::CHANOP2, {{"channel", "room"}})}}));
  EXPECT_TRUE(testing::drain_database(out).empty());

  run(notify_channel_voice_target(runtime(), lists_.channel, "bob", "room", "mod", true, true, false));
  EXPECT_EQ(testing::drain_database(in),
            (std::vector<DatabaseFrame>{{403, "room Server " + render(texts::Key::VOICE, {{"actor", "mod"}, {"channel", "room"}})}}));
  EXPECT_TRUE(testing::drain_database(out).empty());
}

TEST_F(OperatorNoticesTest, TargetOutsideTheChannelHearsItEverywhere) {
  auto a = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 3);
  auto b = member("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 3);
  run(notify_channel_operator_target(runtime(), lists_.channel, "bob", "room", true, false));
  const DatabaseFrame expected{404, render(texts::Key::CHANDEOP2, {{"channel", "room"}})};
  EXPECT_EQ(testing::drain_database(a), std::vector<DatabaseFrame>{expected});
  EXPECT_EQ(testing::drain_database(b), std::vector<DatabaseFrame>{expected});
  // Unknown users are passed over silently.
  ::testing::internal::CaptureStderr();
  run(notify_channel_operator_target(runtime(), lists_.channel, "nobody", "room", true, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(OperatorNoticesTest, InChannelNoticeThatReachesNobodyIsLogged) {
  auto bob = member("bob", registry::kLevelUser);
  ::testing::internal::CaptureStderr();
  run(notify_channel_voice_target(runtime(), lists_.channel, "bob", "room", "mod", false, true, false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_CHANNEL_VOICE_NOTICE_DEGRADED target-delivery\n");
  EXPECT_TRUE(testing::drain_database(bob).empty());
}

TEST_F(OperatorNoticesTest, ReportAnswersPerTargetAndNotifiesChangedOnes) {
  auto mod = member("mod", registry::kLevelModerator);
  auto bob = member("bob", registry::kLevelUser);
  enter(mod, "room");
  OperatorChangeReport report{"mod", "room", {"bob", "carol", "dave", "erin", "frank"}, {0, 3, 9, 5, 6}, {0}, false,
                              protocol::Encoding::Cp932, std::nullopt};
  auto replies = testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report)));
  EXPECT_EQ(replies, (std::vector<DatabaseFrame>{
                         {404, render(texts::Key::CHANOP3, {{"username", "carol"}, {"channel", "room"}})},
                         {404, render(texts::Key::CHANOP3, {{"username", "erin"}, {"channel", "room"}})},
                         {404, render(texts::Key::INVALID_OPERATOR_USERNAME, {{"username", "frank"}})},
                     }));
  // Bob, a local user outside the channel, hears of the grant as a 404.
  EXPECT_EQ(testing::drain_database(bob), (std::vector<DatabaseFrame>{{404, render(texts::Key::CHANOP2, {{"channel", "room"}})}}));

  // Removal refused: key 169. No replies at all for a nested command without a service.
  report.deop = true;
  report.targets = {"erin"};
  report.results = {5};
  report.presence = {};
  replies = testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report)));
  EXPECT_EQ(replies, (std::vector<DatabaseFrame>{{404, render(texts::Key::CHANDEOP4, {{"username", "erin"}})}}));
  report.encoding = std::nullopt;
  EXPECT_TRUE(run(report_channel_operator_changes(runtime(), lists_.channel, report)).empty());
  report.encoding = protocol::Encoding::Cp932;
  report.source = features::ServiceNick::ChanServ;
  replies = testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report)));
  EXPECT_EQ(replies, (std::vector<DatabaseFrame>{{205, "ChanServ " + render(texts::Key::CHANDEOP4, {{"username", "erin"}})}}));
}

// A typed command answers where it was typed, in the actor's encoding.
TEST_F(OperatorNoticesTest, ReportAnswersThroughTheTypedCommandsRoute) {
  const std::string name = "\xE5\xA4\xAA\xE9\x83\x8E";  // two kanji in UTF-8
  const std::string cp932 = "\x91\xBE\x98\x59";
  const std::string prefix = render(texts::Key::INVALID_OPERATOR_USERNAME, {{"username", ""}});
  OperatorChangeReport report{"mod", "room", {name}, {6}, {}, false, protocol::Encoding::Cp932,
                              features::ServerTextSource(features::ServiceNick::ChanServ)};
  EXPECT_EQ(testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report))),
            (std::vector<DatabaseFrame>{{205, "ChanServ " + prefix + cp932}}));
  report.source = features::ServerTextSource(features::ChannelSource{"room"});
  EXPECT_EQ(testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report))),
            (std::vector<DatabaseFrame>{{403, "room Server " + prefix + cp932}}));
  report.encoding = protocol::Encoding::Utf8;
  EXPECT_EQ(testing::split_database_frames(run(report_channel_operator_changes(runtime(), lists_.channel, report))),
            (std::vector<DatabaseFrame>{{403, "room Server " + prefix + name}}));
}

TEST_F(OperatorNoticesTest, RemoteVoiceNoticeWithOnlyLocalOperatorsSendsNothing) {
  auto mod = member("mod", registry::kLevelModerator);
  enter(mod, "room");
  (void)testing::drain_database(mod);
  ::testing::internal::CaptureStderr();
  run(notify_remote_channel_operators_of_voice(runtime(), lists_.channel, "room", "mod", "bob", true, false, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(testing::drain_database(mod).empty());
}

}  // namespace
}  // namespace brellix::features
