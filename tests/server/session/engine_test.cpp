// The engine's outbound hold and input receipts: held items within their
// byte limit, and the waiters that fire once their count of input is used.
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "session/engine.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

registry::OutboundItem frames_of_size(std::size_t bytes) {
  return registry::FramesItem{{SharedBytes::copy_of(std::string(bytes, 'x'))}};
}

// An item counts as the queue's budget charged it: 64 for the item and, per
// frame, its length plus 32.
constexpr std::uint64_t cost_of(std::size_t bytes) { return 64 + 32 + bytes; }

TEST(CheckPendingBytes, FirstItemAlwaysFitsLaterOnesWithinTheLimit) {
  HeldOutbound held{{}, 0, 100};
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(150)), std::nullopt);
  EXPECT_EQ(held.held_bytes, cost_of(150));
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(1)), close::Backpressure);
  EXPECT_EQ(held.items.size(), 1u);

  HeldOutbound roomy{{}, 0, cost_of(60) + cost_of(40) + 64};
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(60)), std::nullopt);
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(40)), std::nullopt);
  EXPECT_EQ(check_pending_bytes(roomy, registry::BarrierItem{}), std::nullopt);  // no frames: the item alone
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(1)), close::Backpressure);
  EXPECT_EQ(roomy.held_bytes, roomy.held_limit);
}

// Every member of a large channel may hold thousands of small notices: each
// costs its list node, far more than its few payload bytes, so a limit that
// counted payload alone let a session hold several times its budget.
TEST(CheckPendingBytes, SmallItemsCountTheirWholeCost) {
  HeldOutbound held{{}, 0, 10 * cost_of(8)};
  std::size_t taken = 0;
  while (!check_pending_bytes(held, frames_of_size(8))) ++taken;
  EXPECT_EQ(taken, 10u);
  EXPECT_EQ(held.items.size(), 10u);
}

// The held items and those still waiting in the terminal's queue share one
// limit: together they are what the session owes its client.
TEST(CheckPendingBytes, BytesStillQueuedShareTheLimit) {
  HeldOutbound held{{}, 0, 3 * cost_of(10)};
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(10), 5 * cost_of(10)), std::nullopt);  // the first always fits
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(10), cost_of(10)), std::nullopt);
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(10), cost_of(10)), close::Backpressure);
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(10), 0), std::nullopt);
  EXPECT_EQ(held.items.size(), 3u);
}

TEST(AdvanceReceiveWaiters, FireOnceMoreThanTheirCountIsConsumed) {
  std::vector<ReceiveWaiter> waiters;
  auto [a_sender, a_receiver] = runtime::make_oneshot<std::monostate>();
  auto [b_sender, b_receiver] = runtime::make_oneshot<std::monostate>();
  auto [c_sender, c_receiver] = runtime::make_oneshot<std::monostate>();
  waiters.push_back({std::move(a_sender), 0});
  waiters.push_back({std::move(b_sender), 100});
  waiters.push_back({std::move(c_sender), 5});
  advance_receive_waiters(waiters, 0);  // an unpacked message: nothing consumed
  EXPECT_FALSE(a_receiver.try_receive().has_value());
  advance_receive_waiters(waiters, 10);
  EXPECT_TRUE(a_receiver.try_receive().has_value());
  EXPECT_TRUE(c_receiver.try_receive().has_value());
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_EQ(waiters[0].remaining, 90u);
  advance_receive_waiters(waiters, 90);
  EXPECT_FALSE(b_receiver.try_receive().has_value());
  advance_receive_waiters(waiters, 1);
  EXPECT_TRUE(b_receiver.try_receive().has_value());
  EXPECT_TRUE(waiters.empty());
}

}  // namespace
}  // namespace brellix::session
