#include "features/messaging/private_message_services.h"

#include <gtest/gtest.h>

#include "persistence/accounts/friends.h"
#include "testkit/channels_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

class PrivateMessageServicesTest : public testing::ChannelsTest {};

TEST_F(PrivateMessageServicesTest, MembershipGateFollowsTheChannels) {
  {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->membership_gate_enabled = true;
  }
  auto alice = member("alice", registry::kLevelUser);
  auto mod = member("mod", registry::kLevelModerator);
  PrivateMessageServices services(runtime(), {lists_.channel, {}});
  EXPECT_EQ(services.membership_gate_blocks(alice.key, registry::kLevelUser), std::optional<bool>(true));
  EXPECT_EQ(services.membership_gate_blocks(mod.key, registry::kLevelModerator), std::optional<bool>(false));
  enter(mod, "room");
  enter(alice, "room");
  EXPECT_EQ(services.membership_gate_blocks(alice.key, registry::kLevelUser), std::optional<bool>(false));
  // Without channels nobody is held back.
  PrivateMessageServices bare(runtime(), {});
  EXPECT_EQ(bare.membership_gate_blocks(alice.key, registry::kLevelUser), std::optional<bool>(false));
}

TEST_F(PrivateMessageServicesTest, CopiesReachTheSendersOtherTerminals) {
  auto first = member("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 5);
  auto second = member("alice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 5);
  PrivateMessageServices services(runtime(), {});
  auto summary = registry_->summarize_session(first.key);
  ASSERT_TRUE(summary && *summary);
  services.send_im_copies(first.key, **summary, "Bob", "bob", "hello");
  EXPECT_EQ(testing::drain_database(second), (std::vector<DatabaseFrame>{{205, "Bob hello"}}));
  EXPECT_TRUE(testing::drain_database(first).empty());
  services.send_im_copies(first.key, **summary, "Bob", "bob", "//WantQueue");
  EXPECT_TRUE(testing::drain_database(second).empty());
  // A reply to the consent name (the login notices' sender) is copied only
  // while consent is off.
  auto stored = settings_->session_settings();
  settings::OpenNapSessionSettings current = stored ? *stored : settings::OpenNapSessionSettings{};
  current.login_message_sender = "TermsBot";
  current.revision += 1;
  ASSERT_TRUE(settings_->offer_session_settings(current));
  services.send_im_copies(first.key, **summary, "TermsBot", "termsbot", "I agree");
  EXPECT_EQ(testing::drain_database(second), (std::vector<DatabaseFrame>{{205, "TermsBot I agree"}}));
  current.consent.enabled = true;
  current.revision += 1;
  ASSERT_TRUE(settings_->offer_session_settings(current));
  services.send_im_copies(first.key, **summary, "TermsBot", "termsbot", "I agree");
  EXPECT_TRUE(testing::drain_database(second).empty());
}

TEST_F(PrivateMessageServicesTest, QueueLimiterVerdicts) {
  std::uint8_t verdict = 0;
  PrivateMessageServiceParts parts;
  parts.queue_limiter = [&](std::string_view, bool, bool) { return QueueRequestVerdict{verdict, 60}; };
  PrivateMessageServices services(runtime(), parts);
  auto alice = member("alice", registry::kLevelUser);
  EXPECT_EQ(run(services.limit_queue_request("alice", false, true, protocol::Encoding::Cp932)), std::nullopt);
  verdict = 1;
  auto blocked = run(services.limit_queue_request("alice", false, true, protocol::Encoding::Cp932));
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->empty());
  verdict = 2;
  auto demoted = run(services.limit_queue_request("alice", false, true, protocol::Encoding::Cp932));
  ASSERT_TRUE(demoted);
  ASSERT_EQ(demoted->size(), 1u);
  EXPECT_EQ(testing::split_database_frames(*demoted).front().type, 404);
  (void)alice;
}

TEST_F(PrivateMessageServicesTest, FriendsComeFromTheAccountStore) {
  add_account("pal", 1, 9);
  add_account("other", 1, 10);
  registry::AccountId id{};
  id[0] = 0x42;
  id[15] = 9;
  ASSERT_TRUE(persistence::set_friend_account(*database_, id, true));
  PrivateMessageServices services(runtime(), {});
  EXPECT_TRUE(run(services.is_friend_account("PAL")));
  EXPECT_FALSE(run(services.is_friend_account("other")));
  EXPECT_FALSE(run(services.is_friend_account("nobody")));
}

}  // namespace
}  // namespace brellix::features
