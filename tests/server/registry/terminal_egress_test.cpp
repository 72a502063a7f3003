#include "registry/terminal_egress.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scheduler.h"

namespace brellix::registry {
namespace {

using protocol::SharedBytes;

OutboundItem frames_of(std::vector<std::size_t> sizes) {
  FramesItem item;
  for (auto size : sizes) item.frames.push_back(SharedBytes::copy_of(std::string(size, 'x')));
  return item;
}

TEST(OutboundItemCost, SixtyFourPerItemPlusLengthAndThirtyTwoPerFrame) {
  EXPECT_EQ(outbound_item_cost(frames_of({})), 64u);
  EXPECT_EQ(outbound_item_cost(frames_of({10})), 64u + 42u);
  EXPECT_EQ(outbound_item_cost(frames_of({10, 0, 5})), 64u + 42u + 32u + 37u);
  EXPECT_EQ(outbound_item_cost(OutboundItem{BarrierItem{}}), 64u);
  auto then_close = OutboundItem{FramesThenCloseItem{{}, nullptr, {SharedBytes::copy_of("abcd")}}};
  EXPECT_EQ(outbound_item_cost(then_close), 64u + 36u);
}

TEST(ByteBudget, ChargeAdmitsAnythingIntoAnEmptyBudgetAndTestsStrictlyAbove) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t limit, used, cost;
    bool admitted;
    std::uint64_t used_after;
  };
  const Case cases[] = {
      {100, 0, 1000, true, 1000},     // empty budget: no comparison
      {100, 60, 40, true, 100},       // exactly full
      {100, 60, 41, false, 60},       // one over
      {100, 1000, 1, false, 1000},    // already over after an unbudgeted push
      {0, 0, 64, true, 64},           // limit 0 still takes one item
      {0, 64, 64, false, 64},
      {kMax, 10, kMax, true, kMax},   // saturates, not over a limit of 2^64 - 1
      {kMax - 1, 10, kMax, false, 10},
  };
  for (const auto& c : cases) {
    ByteBudget budget(c.limit);
    budget.used = c.used;
    EXPECT_EQ(budget.try_charge(c.cost), c.admitted) << c.limit << " " << c.used << " " << c.cost;
    EXPECT_EQ(budget.used.load(), c.used_after);
  }
  ByteBudget budget(10);
  budget.used = 5;
  budget.give_back(7);
  EXPECT_EQ(budget.used.load(), 0u);
}

TEST(TerminalEgress, CapacityIsTheLimitOverSixtyFourAtLeastOne) {
  EXPECT_EQ(make_terminal_egress(0).egress.queue.capacity(), 1u);
  EXPECT_EQ(make_terminal_egress(127).egress.queue.capacity(), 1u);
  EXPECT_EQ(make_terminal_egress(128).egress.queue.capacity(), 2u);
  EXPECT_EQ(make_terminal_egress(64 * 1024).egress.queue.capacity(), 1024u);
}

TEST(TerminalEgress, ATerminalsEndsBelongTogether) {
  auto [egress, receiver, close_signal, close_receiver] = make_terminal_egress(4096);
  EXPECT_EQ(receiver.budget(), egress.budget.get());
  EXPECT_FALSE(close_receiver.borrow());
  signal_close(close_signal);
  EXPECT_TRUE(close_receiver.borrow());

  // A session that ends drops what is queued and gives its cost back.
  ASSERT_EQ(push_outbound(egress, frames_of({100})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({200})), PushOutcome::Queued);
  receiver.close_and_drop();
  EXPECT_EQ(egress.budget->used.load(), 0u);
  EXPECT_EQ(push_outbound(egress, frames_of({1})), PushOutcome::Closed);

  auto console = make_unbudgeted_terminal_egress(64);
  EXPECT_EQ(console.egress.budget, nullptr);
  EXPECT_EQ(console.receiver.budget(), nullptr);
  EXPECT_EQ(console.egress.queue.capacity(), 64u);
}

TEST(TerminalEgress, AnOversizedFirstItemIsQueuedAndTheNextRefusedUntilTaken) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(1024);
  EXPECT_EQ(push_outbound(egress, frames_of({5000})), PushOutcome::Queued);
  EXPECT_EQ(egress.budget->used.load(), 64u + 5032u);

  auto small = frames_of({1});
  EXPECT_EQ(push_outbound(egress, std::move(small)), PushOutcome::Full);
  // The refused item stays with the producer.
  EXPECT_EQ(std::get<FramesItem>(small).frames.size(), 1u);

  ASSERT_TRUE(receiver.try_receive().has_value());
  EXPECT_EQ(egress.budget->used.load(), 0u);
  EXPECT_EQ(push_outbound(egress, std::move(small)), PushOutcome::Queued);
}

TEST(TerminalEgress, ABudgetExactlyFullAdmitsTheItemThatFillsIt) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 100);
  std::uint64_t first_cost = outbound_item_cost(frames_of({1000}));
  ASSERT_EQ(push_outbound(egress, frames_of({1000})), PushOutcome::Queued);
  std::uint64_t remaining = 6400 - first_cost;  // cost of a frame of n bytes is 96 + n
  EXPECT_EQ(push_outbound(egress, frames_of({remaining - 96 + 1})), PushOutcome::Full);
  EXPECT_EQ(egress.budget->used.load(), first_cost);
  EXPECT_EQ(push_outbound(egress, frames_of({remaining - 96})), PushOutcome::Queued);
  EXPECT_EQ(egress.budget->used.load(), 6400u);
}

TEST(TerminalEgress, NoFreeSlotAnswersFullAndGivesTheChargeBack) {
  auto [slots, slots_receiver, slots_close, slots_closed] = make_unbudgeted_terminal_egress(1);
  TerminalEgress budgeted{slots.queue, std::make_shared<ByteBudget>(1'000'000)};
  ASSERT_EQ(push_outbound(budgeted, frames_of({10})), PushOutcome::Queued);
  auto used = budgeted.budget->used.load();
  EXPECT_EQ(push_outbound(budgeted, frames_of({10})), PushOutcome::Full);
  EXPECT_EQ(budgeted.budget->used.load(), used);
}

TEST(TerminalEgress, WithoutABudgetOnlyAFullQueueRefuses) {
  auto [egress, receiver, egress_close, egress_closed] = make_unbudgeted_terminal_egress(1);
  ASSERT_EQ(push_outbound(egress, frames_of({1'000'000})), PushOutcome::Queued);
  EXPECT_EQ(push_outbound(egress, frames_of({})), PushOutcome::Full);
}

TEST(TerminalEgress, AfterTheSessionEndsEveryPushIsClosedAndChargesNothing) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(4096);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(push_outbound(egress, frames_of({3})), PushOutcome::Closed);
  EXPECT_EQ(egress.budget->used.load(), 0u);
  EXPECT_EQ(try_reserve_outbound(egress).error(), PushOutcome::Closed);
}

TEST(TerminalEgress, AnUnbudgetedPushReachesATerminalWhoseBudgetIsExhausted) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 4);
  ASSERT_EQ(push_outbound(egress, frames_of({500})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({1})), PushOutcome::Full);

  auto permit = try_reserve_outbound(egress);
  ASSERT_TRUE(permit.has_value());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(push_outbound(egress, FramesThenCloseItem{{SessionId::random(), 7}, flag, {SharedBytes::copy_of("bye")}},
                          {.reserved = std::move(*permit)}),
            PushOutcome::Queued);
  EXPECT_EQ(egress.budget->used.load(), 596u + 99u);  // above the limit; no test, no refusal

  ASSERT_TRUE(receiver.try_receive().has_value());
  auto kill = receiver.try_receive();
  ASSERT_TRUE(kill.has_value());
  auto* item = std::get_if<FramesThenCloseItem>(&*kill);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->key.generation, 7u);
  EXPECT_EQ(item->open_flag, flag);
  EXPECT_EQ(egress.budget->used.load(), 0u);
}

TEST(TerminalEgress, AFullQueueRefusesAReservationWithoutWaiting) {
  auto [egress, receiver, egress_close, egress_closed] = make_unbudgeted_terminal_egress(1);
  auto held = try_reserve_outbound(egress);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(try_reserve_outbound(egress).error(), PushOutcome::Full);
  EXPECT_EQ(push_outbound(egress, frames_of({})), PushOutcome::Full);
}

TEST(TerminalEgress, TheWaitingReservationResolvesWhenTheEngineTakesAnItem) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{.worker_threads = 2, .blocking = {}});
  auto [egress, receiver, egress_close, egress_closed] = make_unbudgeted_terminal_egress(1);
  ASSERT_EQ(push_outbound(egress, frames_of({1})), PushOutcome::Queued);
  std::jthread taker([&receiver] {
    // Real time on purpose: the item is to be taken while the reservation
    // already waits, which nothing shows from outside (20 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)receiver.try_receive();
  });
  auto waited = [](TerminalEgress target) -> runtime::Awaitable<bool> {
    auto permit = co_await reserve_outbound_slot(target);
    bool reserved = permit.has_value();
    if (reserved) (void)push_outbound(target, BarrierItem{}, {.reserved = std::move(*permit)});
    co_return reserved;
  };
  auto done = scheduler.block_on(waited(egress));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  taker.join();
  auto barrier = receiver.try_receive();
  ASSERT_TRUE(barrier.has_value());
  EXPECT_TRUE(std::holds_alternative<BarrierItem>(*barrier));
}

TEST(TerminalEgress, ConcurrentProducersNeverOverrunTheBudgetAndLoseNothing) {
  constexpr std::uint64_t kLimit = 64 * 64;
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(kLimit);
  std::atomic<std::uint64_t> queued{0};
  std::atomic<bool> stop{false};
  std::uint64_t received = 0;
  std::jthread engine([&, &receiver = receiver] {
    while (!stop.load() || receiver.size() > 0) {
      if (receiver.try_receive()) ++received;
      EXPECT_LE(egress.budget->used.load(), kLimit);
    }
  });
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 2000; ++i) {
        if (push_outbound(egress, frames_of({static_cast<std::size_t>(p * 10 + i % 50)})) == PushOutcome::Queued) {
          queued.fetch_add(1);
        }
      }
    });
  }
  producers.clear();
  stop = true;
  engine.join();
  EXPECT_EQ(received, queued.load());
  EXPECT_EQ(egress.budget->used.load(), 0u);
}

TEST(CloseSignal, SentOnlyWhenSomebodyListens) {
  auto [sender, receiver] = runtime::make_watch(false);
  signal_close(sender);
  EXPECT_TRUE(receiver.borrow());
  auto [lonely, lonely_receiver] = runtime::make_watch(false);
  { auto gone = std::move(lonely_receiver); }
  signal_close(lonely);
  EXPECT_FALSE(lonely.borrow());
}

}  // namespace
}  // namespace brellix::registry
