// Membership notifications carried with replies: delivered too when the
// reply's receiver is gone; the shown share count.
#include "features/channels/membership_replies.h"

#include <gtest/gtest.h>

#include "channels/grouped_delivery.h"
#include "runtime/oneshot.h"

#include "channels/channel_join.h"
#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

using testing::ReceivedFrame;

// A member terminal whose queue the test reads.
struct Member {
  registry::OutboundReceiver receiver;
  registry::TerminalDelivery delivery;
};

Member member_with(std::uint8_t id, std::size_t capacity, std::string_view text) {
  auto [egress, receiver, egress_close, egress_closed] =
      registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(capacity));
  auto [signal, watch] = runtime::make_watch<bool>(false);
  registry::SessionKey key;
  key.session_id.bytes[0] = id;
  registry::TerminalDelivery delivery{key, std::move(egress), std::move(signal),
                                      {*protocol::encode_typed_frame(406, text, 8192)}};
  return Member{std::move(receiver), std::move(delivery)};
}

std::size_t received(registry::OutboundReceiver& receiver) {
  std::size_t count = 0;
  while (receiver.try_receive()) ++count;
  return count;
}

// A command whose asker went away before the reply was sent: the members
// are told all the same, whether the batch travels alone or is flushed.
TEST(MembershipReplies, DeliveredWhenTheReceiverIsGone) {
  auto a = member_with(1, 4, "part a");
  auto b = member_with(2, 4, "part b");
  {
    auto [sender, receiver] = runtime::make_oneshot<channels::PendingMembershipBatch>();
    std::vector<registry::TerminalDelivery> batch;
    batch.push_back(std::move(a.delivery));
    channels::PendingMembershipBatch reply(std::move(batch));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(std::move(reply)));
  }
  EXPECT_EQ(received(a.receiver), 1u);

  std::vector<registry::TerminalDelivery> second;
  second.push_back(std::move(b.delivery));
  channels::PendingMembershipBatch held(std::move(second));
  EXPECT_EQ(held.flush().attempted, 1u);
  EXPECT_EQ(received(b.receiver), 1u);
  EXPECT_EQ(held.flush().attempted, 0u);  // the slot is empty now
  EXPECT_EQ(received(b.receiver), 0u);
}

class ShareCountDisplay : public testing::EffectsTest {};

TEST_F(ShareCountDisplay, SetsTheCountOnJoinedChannelsOnly) {
  auto runtime = delivered(builder());
  auto channels = channels::new_channel_context(2048, settings::ProtocolLocale::En);
  auto alice = log_in("alice", 1);
  registry::SessionKey gone{registry::SessionId::random(), 5};
  EXPECT_EQ(update_channel_share_count(runtime, channels, gone), ShareCountUpdate::SessionGone);

  // In no channel: nothing to change, no line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(update_channel_share_count(runtime, channels, alice.key), ShareCountUpdate::Updated);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  channels::ChannelMember member;
  member.level = 1;
  member.nickname = "alice";
  member.share_count = 99;
  member.session_key = alice.key;
  auto [egress, receiver, egress_close, egress_closed] =
      registry::make_terminal_egress(registry::OutboundLimits::without_byte_limit(16));
  auto [signal, watch] = runtime::make_watch<bool>(false);
  member.egress = std::make_shared<const channels::MemberEgress>(channels::MemberEgress{std::move(egress), std::move(signal)});
  ASSERT_TRUE(channels::register_channel_session(channels, alice.key));
  channels::RegisteredChannelSnapshot snapshot;
  channels::ChannelRuntimePolicy policy{1, true, 15, 100, 8192, true, 1000};
  ASSERT_TRUE(channels::join_channel(channels, snapshot, policy,
                                     channels::JoinRequest{"#room", &member, false, "", true, false}));
  EXPECT_EQ(update_channel_share_count(runtime, channels, alice.key), ShareCountUpdate::Updated);
  auto state = channels.registry->lock();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->channels.at("#room").members.at(0).share_count, 0u);
}

}  // namespace
}  // namespace brellix::features
