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

TEST_F(PrivateMessageCopies, EachOtherTerminalGetsOneCopyInItsForm) {
  auto sending = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto plain = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto capable = log_in("alice", 1, 0, protocol::Encoding::Utf8, 64 * 1024, 3);
  auto query = [&](const registry::SessionKey& key) { return key == capable.key; };
  copy_private_message_to_siblings(runtime_, sending.key,
                                   {"alice", "Bob", "bob_typed", "hello \xE3\x81\x82", std::nullopt}, query);
  EXPECT_TRUE(drain_runtime(sending).empty());
  EXPECT_EQ(drain_runtime(plain), (std::vector<ReceivedFrame>{{205, "Bob hello \x82\xA0"}}));
  EXPECT_EQ(drain_runtime(capable), (std::vector<ReceivedFrame>{{9320, "bob_typed hello \xE3\x81\x82"}}));
}

TEST_F(PrivateMessageCopies, TextsThatAreNotCopied) {
  auto sending = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto other = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  ::testing::internal::CaptureStderr();
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "ALICE", "ALICE", "me", std::nullopt}, {});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//WantQueue", std::nullopt}, {});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "// WantQueue", std::nullopt}, {});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "Consent", "Consent", "I agree", "consent"}, {});
  copy_private_message_to_siblings(runtime_, sending.key,
                                   {"alice", "bob", "bob", std::string(9000, 'x'), std::nullopt}, {});
  EXPECT_TRUE(drain_runtime(other).empty());
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//wantqueue", std::nullopt}, {});
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "//  WantQueue", std::nullopt}, {});
  EXPECT_EQ(drain_runtime(other).size(), 2u);

  auto single = log_in("carol", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 4);
  copy_private_message_to_siblings(runtime_, single.key, {"carol", "bob", "bob", "hi", std::nullopt}, {});
  EXPECT_TRUE(drain_runtime(single).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PrivateMessageCopies, RefusedCopyWritesTheDeliveryLine) {
  auto sending = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto closed = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  auto open = log_in("alice", 1, 0, protocol::Encoding::Cp932, 64 * 1024, 3);
  { auto gone = std::move(closed.outbound); }
  ::testing::internal::CaptureStderr();
  copy_private_message_to_siblings(runtime_, sending.key, {"alice", "bob", "bob", "text", std::nullopt}, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery\n");
  EXPECT_EQ(drain_runtime(open), (std::vector<ReceivedFrame>{{205, "bob text"}}));
}

}  // namespace
}  // namespace brellix::features
