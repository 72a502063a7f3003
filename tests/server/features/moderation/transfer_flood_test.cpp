#include "features/moderation/transfer_flood.h"

#include <gtest/gtest.h>

#include "persistence/accounts/ban_store.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class TransferFloodTest : public testing::HandlersTest {
 protected:
  std::optional<protocol::SharedBytes> flood(TransferLimitAnswer answer, std::uint32_t minutes,
                                             TransferFloodKind kind = TransferFloodKind::Download) {
    return run(handle_transfer_flood(runtime(), TransferFloodRequest{answer, minutes, "bob", kind, protocol::Encoding::Cp932}));
  }
  std::vector<persistence::BanEntry> bans() {
    auto listed = persistence::list_unexpired_bans(*database_, 0);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<persistence::BanEntry>{};
  }
};

TEST_F(TransferFloodTest, ABanIsStoredToldRelayedAndEveryTerminalCloses) {
  install_relay();
  // A second terminal of one user needs an account.
  auto first = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 5);
  auto second = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 5);
  auto op = log_in("op", registry::kLevelModerator);
  EXPECT_FALSE(flood(TransferLimitAnswer::Ban, 60));
  auto stored = bans();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].username, "bob");
  EXPECT_EQ(stored[0].ip_address, "*");
  EXPECT_EQ(stored[0].reason, "download flood ID:bob");
  EXPECT_EQ(stored[0].admin, "server: srv");
  EXPECT_EQ(stored[0].expires_at - stored[0].banned_at, 3600);
  EXPECT_EQ(relay_->broadcasts, (std::vector<testing::DatabaseRecordingRelay::Broadcast>{
                                    {8022, "", "bob srv 3600 \"download flood ID:bob\" 0"}}));
  auto notices = testing::drain_database(op);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload, "<server srv> banned bob for 1h 0m 0s: download flood ID:bob");
  EXPECT_TRUE(first.close_requests.borrow());
  EXPECT_TRUE(second.close_requests.borrow());

  // Banned already: nothing stored, told or relayed, yet disconnected.
  auto third = log_in("bob", registry::kLevelUser, 0, protocol::Encoding::Cp932, 5);
  EXPECT_FALSE(flood(TransferLimitAnswer::Ban, 60, TransferFloodKind::Queue));
  EXPECT_EQ(bans().size(), 1u);
  EXPECT_EQ(relay_->broadcasts.size(), 1u);
  EXPECT_TRUE(testing::drain_database(op).empty());
  EXPECT_TRUE(third.close_requests.borrow());
}

TEST_F(TransferFloodTest, NoMinutesMeansNoBanButADisconnection) {
  auto bob = log_in("bob", registry::kLevelUser);
  EXPECT_FALSE(flood(TransferLimitAnswer::Ban, 0));
  EXPECT_TRUE(bans().empty());
  EXPECT_TRUE(bob.close_requests.borrow());
}

TEST_F(TransferFloodTest, AQueueFloodBanNamesItsKind) {
  auto bob = log_in("bob", registry::kLevelUser);
  flood(TransferLimitAnswer::Ban, 1, TransferFloodKind::Queue);
  auto stored = bans();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].reason, "queue flood ID:bob");
}

TEST_F(TransferFloodTest, LeechAnswerTellsTheFlooderWhoStaysConnected) {
  auto bob = log_in("bob", registry::kLevelUser);
  auto reply = flood(TransferLimitAnswer::Leech, 60);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::split_database_frames({*reply}), (std::vector<DatabaseFrame>{{404, "Your user level is being set to Leech."}}));
  EXPECT_FALSE(bob.close_requests.borrow());
  EXPECT_TRUE(bans().empty());
  for (auto answer : {TransferLimitAnswer::Allow, TransferLimitAnswer::Block}) EXPECT_FALSE(flood(answer, 60));
}

}  // namespace
}  // namespace brellix::features
