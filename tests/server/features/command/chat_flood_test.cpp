#include "features/command/chat_flood.h"

#include <gtest/gtest.h>

#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using Kind = ChatFloodVerdict::Kind;
using testing::DatabaseFrame;

class ChatFloodTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    auto guard = settings_->chat_flood.write();
    ASSERT_TRUE(guard);
    (*guard)->same_message_count = 2;
    (*guard)->total_message_count = 5;
  }

  ChatFloodVerdict say(const testing::DatabaseTerminal& terminal, std::string name, std::string text,
                       bool error_excluded = false) {
    ChatFloodRequest request{std::move(text), std::move(name), "#room", terminal.key, error_excluded, protocol::Encoding::Cp932};
    const auto speaking = runtime();
    return run(check_chat_flood(speaking, channels_, std::move(request), now_));
  }

  channels::ChannelContext channels_ = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  runtime::SteadyTime now_ = runtime::SteadyTime{} + std::chrono::hours(1);
};

TEST_F(ChatFloodTest, AFlooderIsMuzzledToldAndRelayed) {
  install_relay();
  auto flooder = log_in("flooder", registry::kLevelUser);
  auto op = log_in("op", registry::kLevelModerator);
  std::vector<Kind> kinds;
  for (int i = 0; i < 3; ++i) kinds.push_back(say(flooder, "flooder", "same").kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Pass, Kind::Pass, Kind::Muzzled}));
  EXPECT_EQ(relay_->broadcasts,
            (std::vector<testing::DatabaseRecordingRelay::Broadcast>{{8028, "", "flooder #room"}}));
  EXPECT_EQ(testing::drain_database(op),
            (std::vector<DatabaseFrame>{{404, "flooder was muzzled by server alias for flooding in channel #room"}}));

  // Muted now: refused with a reply, or silently for a sender without ERROR.
  auto muted = say(flooder, "flooder", "other");
  EXPECT_EQ(muted.kind, Kind::Drop);
  EXPECT_EQ(testing::split_database_frames(muted.replies), (std::vector<DatabaseFrame>{{404, "You are muzzled"}}));
  auto quiet = say(flooder, "flooder", "other", true);
  EXPECT_EQ(quiet.kind, Kind::Drop);
  EXPECT_TRUE(quiet.replies.empty());

  // The mute ends after its minutes.
  now_ += std::chrono::minutes(11);
  EXPECT_EQ(say(flooder, "flooder", "again").kind, Kind::Pass);
}

TEST_F(ChatFloodTest, OperatorsAreNeverMuted) {
  auto op = log_in("op", registry::kLevelModerator);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(say(op, "op", "same").kind, Kind::Pass);
}

TEST_F(ChatFloodTest, ARelayFailureIsLoggedAndTheCommandGoesOn) {
  install_relay();
  relay_->fail = features::LinkBroadcastError::PayloadTooLarge;
  run(relay_privileged_command(runtime(), 8116, "mod", "bob 3600 spam", kRelayLocal));
  run(relay_privileged_command(runtime(), 614, "mod", "bob", kRelayFromLink));
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{{8116, "mod", "bob 3600 spam"}}));
}

}  // namespace
}  // namespace brellix::features
