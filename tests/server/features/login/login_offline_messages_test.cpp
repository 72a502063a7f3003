#include <gtest/gtest.h>

#include "login_fixture.h"
#include "persistence/accounts/offline_messages.h"

namespace brellix::features {
namespace {

class LoginOfflineMessagesTest : public testing::LoginTest {
 protected:
  persistence::OfflineMessageStore store() { return {database_}; }
  std::size_t unread(std::string_view recipient) {
    auto listed = persistence::list_offline_messages(store(), recipient, true);
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }
  // The private messages queued for the logged-in terminal.
  static testing::Frames private_messages(Attempt& attempt) {
    testing::Frames found;
    while (auto item = attempt.outbound->try_receive()) {
      if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
        for (auto& frame : testing::split_frames(frames->frames)) {
          if (frame.type == 205) found.push_back(std::move(frame));
        }
      }
    }
    return found;
  }
};

// Unread offline messages come with the login, as private messages from
// their senders, and are then marked read; while the message service is
// off they stay where they are.
TEST_F(LoginOfflineMessagesTest, UnreadMessagesComeAtLoginOnlyWhileTheServiceIsOn) {
  ASSERT_EQ(persistence::store_offline_message(store(), "nell", "amy", "2026/01/01", "10:00:00", "hello nell", 100),
            true);
  ASSERT_EQ(persistence::store_offline_message(store(), "mona", "amy", "2026/01/01", "10:00:00", "hello mona", 100),
            true);

  settings_->message_service.store(false);
  auto off = log_in_with("nell pw 0 \"nap 1.0\" 0");
  ASSERT_EQ(off.outcome, session_command::CommandOutcome::LoginActivated);
  EXPECT_TRUE(private_messages(off).empty());
  EXPECT_EQ(unread("nell"), 1u);

  settings_->message_service.store(true);
  auto on = log_in_with("mona pw 0 \"nap 1.0\" 0");
  ASSERT_EQ(on.outcome, session_command::CommandOutcome::LoginActivated);
  const auto delivered = private_messages(on);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].payload.starts_with("amy ")) << delivered[0].payload;
  EXPECT_NE(delivered[0].payload.find("hello mona"), std::string::npos) << delivered[0].payload;
  EXPECT_EQ(unread("mona"), 0u);
}

// Where the account is read together with the access rules, the mailbox
// is read in that snapshot too: its unread messages still come, newest
// first, and are marked read; an empty mailbox brings nothing.
TEST_F(LoginOfflineMessagesTest, MessagesReadWithTheAccountComeAndAreMarkedRead) {
  access_rules_ = database_;
  ASSERT_EQ(persistence::store_offline_message(store(), "pia", "amy", "2026/01/01", "10:00:00", "first", 100), true);
  ASSERT_EQ(persistence::store_offline_message(store(), "pia", "bo", "2026/01/02", "11:00:00", "second", 100), true);

  auto pia = log_in_with("Pia pw 0 \"nap 1.0\" 0");
  ASSERT_EQ(pia.outcome, session_command::CommandOutcome::LoginActivated);
  const auto delivered = private_messages(pia);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_TRUE(delivered[0].payload.starts_with("bo ")) << delivered[0].payload;
  EXPECT_NE(delivered[0].payload.find("second"), std::string::npos) << delivered[0].payload;
  EXPECT_TRUE(delivered[1].payload.starts_with("amy ")) << delivered[1].payload;
  EXPECT_EQ(unread("pia"), 0u);

  auto quinn = log_in_with("quinn pw 0 \"nap 1.0\" 0");
  ASSERT_EQ(quinn.outcome, session_command::CommandOutcome::LoginActivated);
  EXPECT_TRUE(private_messages(quinn).empty());
}

}  // namespace
}  // namespace brellix::features
