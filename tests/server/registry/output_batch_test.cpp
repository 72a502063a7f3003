#include "registry/output_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "registry/terminal_egress.h"
#include "runtime/worker_context.h"
#include "server/runtime/run_task.h"

namespace brellix::registry {
namespace {

using protocol::SharedBytes;
using runtime::Awaitable;

OutboundItem frame(std::string text) { return FramesItem{{SharedBytes::copy_of(text)}}; }

// Each queued item as the frames it carries, joined by '|', item by item.
std::vector<std::string> drain(OutboundReceiver& receiver) {
  std::vector<std::string> items;
  while (auto item = receiver.try_receive()) {
    std::string text;
    if (auto* frames = std::get_if<FramesItem>(&*item)) {
      for (const auto& bytes : frames->frames) text += (text.empty() ? "" : "|") + std::string(bytes.view());
    } else {
      text = "<other>";
    }
    items.push_back(text);
  }
  return items;
}

using Items = std::vector<std::string>;

// What one read sends to a terminal reaches it as one item, in push order,
// and only when the batch ends; the budget holds what that item costs.
TEST(OutboundBatch, WhatOneReadSendsToATerminalGoesAsOneItemWhenTheBatchEnds) {
  runtime::Scheduler scheduler(runtime::testing::workers(1));
  auto future = runtime::testing::start_task(scheduler, []() -> Awaitable<void> {
    EXPECT_NE(runtime::current_worker_context(), nullptr);
    auto [a, a_rx, a_close, a_closed] = make_terminal_egress(1 << 20);
    auto [b, b_rx, b_close, b_closed] = make_terminal_egress(1 << 20);
    open_output_batch();
    EXPECT_EQ(push_outbound(a, frame("a1"), {.direct = true}), PushOutcome::Queued);
    EXPECT_EQ(push_outbound(b, frame("b1"), {.direct = true}), PushOutcome::Queued);
    EXPECT_EQ(push_outbound(a, frame("a2"), {.direct = true}), PushOutcome::Queued);
    EXPECT_EQ(a_rx.size(), 0u);
    EXPECT_EQ(b_rx.size(), 0u);
    end_output_batch();
    EXPECT_FALSE(output_batch_open());
    OutboundItem joined = FramesItem{{SharedBytes::copy_of("a1"), SharedBytes::copy_of("a2")}};
    EXPECT_EQ(a.budget->used.load(), outbound_item_cost(joined));
    EXPECT_EQ(drain(a_rx), (Items{"a1|a2"}));
    EXPECT_EQ(drain(b_rx), (Items{"b1"}));
    EXPECT_EQ(a.budget->used.load(), 0u);
    co_return;
  }());
  EXPECT_TRUE(runtime::testing::finish(future));
}

// Any other push to a terminal writes what is kept for it first, so the
// terminal sees its items in the order in which they were pushed; a push the
// budget refuses is refused as without a batch, after what was kept.
TEST(OutboundBatch, OtherPushesAndRefusalsComeAfterWhatIsKept) {
  runtime::Scheduler scheduler(runtime::testing::workers(1));
  auto future = runtime::testing::start_task(scheduler, []() -> Awaitable<void> {
    {
      auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(1 << 20);
      open_output_batch();
      EXPECT_EQ(push_outbound(egress, frame("kept"), {.direct = true}), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, OutboundItem{BarrierItem{}}), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, frame("after"), {.direct = true}), PushOutcome::Queued);
      end_output_batch();
      EXPECT_EQ(drain(rx), (Items{"kept", "<other>", "after"}));
    }
    {
      // Room for one 200-byte frame's item, not for two.
      OutboundItem big = frame(std::string(200, 'x'));
      auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(outbound_item_cost(big) + 10);
      open_output_batch();
      EXPECT_EQ(push_outbound(egress, frame(std::string(200, 'x')), {.direct = true}), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, frame(std::string(200, 'y')), {.direct = true}), PushOutcome::Full);
      EXPECT_EQ(rx.size(), 1u);
      end_output_batch();
      EXPECT_EQ(drain(rx), (Items{std::string(200, 'x')}));
    }
    co_return;
  }());
  EXPECT_TRUE(runtime::testing::finish(future));
}

// A batch whose opener is suspended before it ends it is ended by the
// worker's next turn; off the worker threads nothing is kept back.
TEST(OutboundBatch, NothingWaitsBeyondTheHandlerThatPushedIt) {
  runtime::Scheduler scheduler(runtime::testing::workers(1));
  auto future = runtime::testing::start_task(scheduler, []() -> Awaitable<void> {
    auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(1 << 20);
    open_output_batch();
    EXPECT_EQ(push_outbound(egress, frame("left"), {.direct = true}), PushOutcome::Queued);
    EXPECT_EQ(rx.size(), 0u);
    co_await boost::asio::post(boost::asio::use_awaitable);
    EXPECT_FALSE(output_batch_open());
    EXPECT_EQ(drain(rx), (Items{"left"}));
    co_return;
  }());
  EXPECT_TRUE(runtime::testing::finish(future));

  auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(1 << 20);
  open_output_batch();
  EXPECT_FALSE(output_batch_open());
  EXPECT_EQ(push_outbound(egress, frame("plain"), {.direct = true}), PushOutcome::Queued);
  EXPECT_EQ(drain(rx), (Items{"plain"}));
}

}  // namespace
}  // namespace brellix::registry
