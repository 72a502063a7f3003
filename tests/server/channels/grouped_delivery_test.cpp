#include "channels/grouped_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "registry/terminal_egress.h"
#include "runtime/watch.h"

namespace brellix::channels {
namespace {

using protocol::SharedBytes;

// One terminal as a test sees it: its egress and receiving end, its close
// signal with a watching receiver, and its key.
struct Terminal {
  registry::TerminalEgress egress;
  std::optional<registry::OutboundReceiver> receiver;
  registry::CloseSignal close_signal;
  runtime::SoleWatchReceiver<bool> close_watch;
  registry::SessionKey key;
  registry::OpenFlag live = std::make_shared<std::atomic<bool>>(true);

  static Terminal make(std::uint64_t byte_limit, std::uint8_t id) {
    auto [egress, receiver, signal, watch] = registry::make_terminal_egress(byte_limit);
    Terminal t{std::move(egress), std::move(receiver), std::move(signal), std::move(watch), {}};
    t.key.session_id.bytes[0] = id;
    return t;
  }

  registry::TerminalDelivery delivery(std::vector<std::string> texts) const {
    registry::TerminalDelivery d{key, egress, close_signal, {}};
    for (auto& text : texts) d.frames.push_back(SharedBytes::copy_of(text));
    return d;
  }

  std::vector<std::vector<std::string>> drain() {
    std::vector<std::vector<std::string>> items;
    for (;;) {
      auto item = receiver->try_receive();
      if (!item) return items;
      std::vector<std::string> frames;
      std::visit(
          [&](auto& v) {
            if constexpr (requires { v.frames; }) {
              for (auto& f : v.frames) frames.push_back(f.to_string());
            }
          },
          *item);
      items.push_back(std::move(frames));
    }
  }
};

TEST(DeliverGroupedFrames, MergesPerTerminalInFirstAppearanceOrder) {
  auto a = Terminal::make(1 << 20, 1);
  auto b = Terminal::make(1 << 20, 2);
  std::vector<registry::TerminalDelivery> batch;
  batch.push_back(a.delivery({"a1"}));
  batch.push_back(b.delivery({"b1"}));
  batch.push_back(a.delivery({"a2", "a3"}));
  batch.push_back(a.delivery({"a4"}));

  auto counters = registry::deliver_grouped_frames(std::move(batch));

  EXPECT_EQ(counters, (registry::GroupedDeliveryCounts{2, 0, 0, 0}));
  EXPECT_EQ(a.drain(), (std::vector<std::vector<std::string>>{{"a1", "a2", "a3", "a4"}}));
  EXPECT_EQ(b.drain(), (std::vector<std::vector<std::string>>{{"b1"}}));
  // One item charged once: 64 + 4 * (2 + 32), given back on receipt.
  EXPECT_EQ(a.egress.budget()->used.load(), 0u);
}

TEST(DeliverGroupedFrames, RefusalsAreCountedAndRaiseTheCloseSignal) {
  auto full = Terminal::make(1 << 20, 1);
  auto closed = Terminal::make(1 << 20, 2);
  auto fine = Terminal::make(1 << 20, 3);
  // Fill every slot of the first terminal.
  for (std::size_t i = 0; i < full.egress.queue.capacity(); ++i) {
    registry::OutboundItem filler = registry::FramesItem{};
    ASSERT_EQ(registry::push_outbound(full.egress, std::move(filler)), registry::PushOutcome::Queued);
  }
  closed.receiver->close();

  std::vector<registry::TerminalDelivery> batch;
  batch.push_back(full.delivery({"x"}));
  batch.push_back(closed.delivery({"y"}));
  batch.push_back(fine.delivery({"z"}));
  testing::internal::CaptureStderr();
  auto counters = deliver_membership_notifications(std::move(batch));
  auto line = testing::internal::GetCapturedStderr();

  EXPECT_EQ(counters, (registry::GroupedDeliveryCounts{3, 1, 1, 2}));
  EXPECT_EQ(line,
            "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership attempted=3 failed=2 queue_full=1 "
            "closed=1\n");
  EXPECT_TRUE(full.close_watch.borrow());
  EXPECT_TRUE(closed.close_watch.borrow());
  EXPECT_FALSE(fine.close_watch.borrow());
}

TEST(DeliverGroupedFrames, ByteBudgetRefusalIsQueueFull) {
  auto small = Terminal::make(200, 1);
  std::vector<registry::TerminalDelivery> first;
  first.push_back(small.delivery({std::string(50, 'a')}));
  EXPECT_EQ(registry::deliver_grouped_frames(std::move(first)).failed, 0u);
  // 146 charged; another 146 would pass 200.
  std::vector<registry::TerminalDelivery> second;
  second.push_back(small.delivery({std::string(50, 'b')}));
  EXPECT_EQ(registry::deliver_grouped_frames(std::move(second)), (registry::GroupedDeliveryCounts{1, 1, 0, 1}));
}

std::vector<registry::TerminalDelivery> one(registry::TerminalDelivery delivery) {
  std::vector<registry::TerminalDelivery> batch;
  batch.push_back(std::move(delivery));
  return batch;
}

TEST(MembershipBatch, SuccessWritesNoLineAndEmptySlotDeliversNothing) {
  auto a = Terminal::make(1 << 20, 1);
  PendingMembershipBatch slot;
  testing::internal::CaptureStderr();
  EXPECT_EQ(slot.flush(), registry::GroupedDeliveryCounts{});
  slot = PendingMembershipBatch(one(a.delivery({"joined"})));
  EXPECT_EQ(slot.flush().attempted, 1u);
  EXPECT_FALSE(slot.has_batch());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(a.drain().size(), 1u);
}

TEST(MembershipBatch, DiscardedSlotStillDelivers) {
  auto a = Terminal::make(1 << 20, 1);
  {
    PendingMembershipBatch slot(one(a.delivery({"left"})));
    PendingMembershipBatch moved = std::move(slot);
    EXPECT_FALSE(slot.has_batch());
  }
  EXPECT_EQ(a.drain(), (std::vector<std::vector<std::string>>{{"left"}}));
}

}  // namespace
}  // namespace brellix::channels
