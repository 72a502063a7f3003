// Private messages (205) from users of linked servers: delivered to the
// local user when the sender is the delivering link's own, dropped with a
// reason when the payload is short or unreadable. Their message-service
// commands (10502 to 10504) are applied only for a sender the link owns.
#include "features/messaging/linked_private_messages.h"

#include <gtest/gtest.h>

#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedPrivateMessagesTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    remote("far_user", 1);
    remote("elsewhere", 1, {}, 8);
  }
  Out relay(Kind kind, std::string_view payload) { return apply(relay_link_private_message, kind, 205, payload); }
};

TEST_F(LinkedPrivateMessagesTest, PrivateMessageReachesTheLocalUserFromItsOwnLinkOnly) {
  auto alice = log_in("alice", 1);

  // A quoted text loses its quotes; an unquoted one arrives whole.
  EXPECT_EQ(relay(Kind::Direct, "far_user alice \"hello there\""), Out::NotPassedOn);
  EXPECT_EQ(relay(Kind::Direct, "far_user alice good day to you"), Out::NotPassedOn);
  EXPECT_EQ(drain_database(alice),
            (std::vector<DatabaseFrame>{{205, "far_user hello there"}, {205, "far_user good day to you"}}));
  EXPECT_EQ(relay(Kind::Routed, "far_user alice"), Out::NotPassedOn);
  EXPECT_EQ(drain_database(alice), (std::vector<DatabaseFrame>{{205, "far_user "}}));

  // A sender that another link owns is dropped without a word.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(relay(Kind::Direct, "elsewhere alice hi"), Out::NotPassedOn);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("BRELLIX_LINK_PRIVATE"), std::string::npos);
  EXPECT_TRUE(drain_database(alice).empty());
}

TEST_F(LinkedPrivateMessagesTest, ShortOrUnreadablePayloadsAreDroppedWithTheirReason) {
  struct Case {
    std::string_view payload;
    std::string_view line;
  };
  const Case cases[] = {
      {"far_user", "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields"},
      {"far_user  hi", "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields"},
      {"far_user \x81 hi", "BRELLIX_LINK_PRIVATE_MESSAGE_DROPPED error_id=target-encoding"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(relay(Kind::Direct, c.payload), Out::Refused) << c.payload;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.line), std::string::npos) << c.payload;
  }
}

TEST_F(LinkedPrivateMessagesTest, MessageServiceCommandsNeedASenderTheLinkOwns) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    Out expected;
  };
  const Case cases[] = {
      {10504, "far_user", Out::Handled},  // the sender alone: nothing after it
      {10503, "far_user 1", Out::Handled},
      {10502, "far_user alice hello", Out::Handled},
      {10502, "elsewhere alice hello", Out::Fatal},
      {10502, "ghost alice hello", Out::Fatal},
      {10502, "far_user \x81", Out::Fatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(apply_relayed_msgserv, Kind::Direct, c.type, c.payload), c.expected)
        << c.type << " \"" << c.payload << "\"";
  }
}

}  // namespace
}  // namespace brellix::features::testing
