// Private-message copies on the sender's other terminals.
#include "features/messaging/private_message_copies.h"

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::drain_runtime;
using testing::ReceivedFrame;

class PrivateMessageCopies : public testing::EffectsTest {
 protected:
  CommandRuntime runtime_ = delivered(builder());
};

// The form of each copy follows the receiving terminal alone: the 9320 it
// announced at its login picks the frame type and the name as typed, its
// raw-text flag the encoding.
TEST_F(PrivateMessageCopies, EachOtherTerminalGetsOneCopyInItsForm) {
  struct Case {
    bool announced;
    protocol::Encoding encoding;
    ReceivedFrame copy;
  };
  const Case cases[] = {
      {false, protocol::Encoding::Cp932, {205, "Bob hello \x82\xA0"}},
      {false, protocol::Encoding::Utf8, {205, "Bob hello \xE3\x81\x82"}},
      {true, protocol::Encoding::Cp932, {9320, "bob_typed hello \x82\xA0"}},
      {true, protocol::Encoding::Utf8, {9320, "bob_typed hello \xE3\x81\x82"}},
  };
  std::uint8_t account = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "announced=" << c.announced << " utf8=" << (c.encoding == protocol::Encoding::Utf8));
    const std::string nick = "alice" + std::to_string(account);
    // The sender's own flag is the opposite one: only the receiver's counts.
    next_login_capability_9320_ = !c.announced;
    auto sending = log_in(nick, 1, 0, protocol::Encoding::Cp932, 64 * 1024, account);
    next_login_capability_9320_ = c.announced;
    auto other = log_in(nick, 1, 0, c.encoding, 64 * 1024, account);
    next_login_capability_9320_ = false;
    copy_private_message_to_siblings(runtime_, sending.key,
                                     {nick, "Bob", "bob_typed", "hello \xE3\x81\x82", std::nullopt});
    EXPECT_TRUE(drain_runtime(sending).empty());
    EXPECT_EQ(drain_runtime(other), (std::vector<ReceivedFrame>{c.copy}));
    ++account;
  }
}

TEST_F(PrivateMessageCopies, TextsThatAreNotCopied) {
  auto sending = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto other = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  ::testing::internal::CaptureStderr();
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "ALICE", "ALICE", "me", std::nullopt});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//WantQueue", std::nullopt});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "// WantQueue", std::nullopt});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "Consent", "Consent", "I agree", "consent"});
  copy_private_message_to_siblings(runtime_, sending.key,
                                   {"alice", "bob", "bob", std::string(9000, 'x'), std::nullopt});
  EXPECT_TRUE(drain_runtime(other).empty());
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//wantqueue", std::nullopt});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//  WantQueue", std::nullopt});
  EXPECT_EQ(drain_runtime(other).size(), 2u);

  auto single = log_in("carol", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 4);
  copy_private_message_to_siblings(runtime_, single.key, {"carol", "bob", "bob", "hi", std::nullopt});
  EXPECT_TRUE(drain_runtime(single).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PrivateMessageCopies, RefusedCopyWritesTheDeliveryLine) {
  auto sending = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto closed = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto open = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  { auto gone = std::move(closed.outbound); }
  ::testing::internal::CaptureStderr();
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "text", std::nullopt});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery\n");
  EXPECT_EQ(drain_runtime(open), (std::vector<ReceivedFrame>{{205, "bob text"}}));
}

}  // namespace
}  // namespace brellix::features
