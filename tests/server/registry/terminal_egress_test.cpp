#include "registry/terminal_egress.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/scheduler.h"
#include "runtime/worker_context.h"
#include "server/runtime/run_task.h"
#include "testkit/wait.h"

namespace brellix::registry {
namespace {

using protocol::SharedBytes;
using runtime::Awaitable;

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

TEST(ByteBudget, ChargeAdmitsAnythingIntoAnEmptyBudgetAndTestsStrictlyAboveUnlessANotice) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kOrdinary = OutboundClass::Ordinary;
  constexpr auto kNotice = OutboundClass::Notice;
  struct Case {
    std::uint64_t limit, used, cost;
    OutboundClass item_class;
    bool admitted;
    std::uint64_t used_after;
  };
  const Case cases[] = {
      {100, 0, 1000, kOrdinary, true, 1000},   // empty budget: no comparison
      {100, 60, 40, kOrdinary, true, 100},     // exactly full
      {100, 60, 41, kOrdinary, false, 60},     // one over
      {100, 60, 41, OutboundClass::Message, false, 60},
      {100, 60, 41, kNotice, true, 101},       // a notice is charged without the test
      {100, 1000, 1, kOrdinary, false, 1000},  // already over after a notice
      {0, 0, 64, kOrdinary, true, 64},         // limit 0 still takes one item
      {0, 64, 64, kOrdinary, false, 64},
      {kMax, 10, kMax, kOrdinary, true, kMax},  // saturates, not over a limit of 2^64 - 1
      {kMax - 1, 10, kMax, kOrdinary, false, 10},
      {kMax - 1, 10, kMax, kNotice, true, kMax},  // saturates rather than wrapping
  };
  for (const auto& c : cases) {
    ByteBudget budget(c.limit);
    budget.used = c.used;
    EXPECT_EQ(budget.try_charge(c.cost, c.item_class), c.admitted) << c.limit << " " << c.used << " " << c.cost;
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

// The session's own close receiver waits among the close signal's wakers,
// beside receivers subscribed to the same signal on the same thread (which
// wait in that thread's hub): the close wakes every one of them.
TEST(TerminalEgress, TheCloseWakesTheSessionsReceiverAndEverySubscriberOnItsThread) {
  runtime::Scheduler scheduler(runtime::testing::workers(1));
  auto [egress, receiver, close_signal, close_receiver] = make_terminal_egress(4096);
  std::atomic<int> waiting{0};
  // kept alive by: the test, which owns the counter and waits for every watcher
  auto watcher = [](auto mine, std::atomic<int>& waiting) -> Awaitable<bool> {
    waiting.fetch_add(1);
    auto changed = co_await mine.changed();
    co_return changed.has_value() && mine.borrow();
  };
  std::vector<std::future<std::expected<bool, runtime::RunError>>> watchers;
  watchers.push_back(runtime::testing::start_task(scheduler, watcher(std::move(close_receiver), waiting)));
  for (int i = 0; i < 2; ++i) {
    watchers.push_back(runtime::testing::start_task(scheduler, watcher(close_signal.subscribe(), waiting)));
  }
  // The watchers start on the scheduler's thread: their start is polled for,
  // for at most kHangLimit.
  EXPECT_TRUE(brellix::testing::wait_until([&] { return waiting.load() == 3; }, runtime::testing::kHangLimit,
                                           std::chrono::milliseconds(1)));
  signal_close(close_signal);
  for (auto& future : watchers) {
    auto closed = runtime::testing::finish(future);
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(*closed);
  }
}

TEST(TerminalEgress, ATerminalsEndsBelongTogether) {
  auto [egress, receiver, close_signal, close_receiver] = make_terminal_egress(4096);
  EXPECT_EQ(receiver.budget(), egress.budget());
  // The egress reaches the terminal's close signal: what the registry's
  // copies of the terminal signal, its session receives.
  EXPECT_FALSE(close_receiver.borrow());
  signal_close(egress.close_signal());
  EXPECT_TRUE(close_receiver.borrow());
  close_signal.send(false);
  signal_close(close_signal);
  EXPECT_TRUE(close_receiver.borrow());

  // A session that ends drops what is queued and gives its cost back.
  ASSERT_EQ(push_outbound(egress, frames_of({100})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({200})), PushOutcome::Queued);
  receiver.close_and_drop();
  EXPECT_EQ(egress.budget()->used.load(), 0u);
  EXPECT_EQ(push_outbound(egress, frames_of({1})), PushOutcome::Closed);

  auto console = make_terminal_egress(OutboundLimits::without_byte_limit(64));
  ASSERT_NE(console.egress.budget(), nullptr);
  EXPECT_EQ(console.egress.budget()->limit, kNoByteLimit);
  EXPECT_EQ(console.receiver.budget(), console.egress.budget());
  EXPECT_EQ(console.egress.queue.capacity(), 64u);
  EXPECT_EQ(make_terminal_egress(OutboundLimits::without_byte_limit(0)).egress.queue.capacity(), 1u);
}

// A terminal's open flag is in its block, cleared until it is marked: every
// handle of the terminal reaches the same flag, another terminal's is
// another. The flag keeps the block, so it may be read after every other
// handle of the terminal is gone.
TEST(TerminalEgress, TheOpenFlagIsTheTerminalsOwnAndOutlivesItsOtherHandles) {
  OpenFlag flag;
  {
    auto ends = make_terminal_egress(4096);
    EXPECT_FALSE(ends.egress.is_open());
    ends.egress.mark_open(true);
    flag = ends.egress.open_flag();
    const TerminalEgress copy = ends.receiver.egress();
    EXPECT_EQ(copy.open_flag(), flag);
    EXPECT_TRUE(copy.is_open());
    EXPECT_NE(make_terminal_egress(4096).egress.open_flag(), flag);
    const TerminalEgress moved_from = std::move(ends.egress);
    EXPECT_EQ(ends.egress.open_flag(), nullptr);  // NOLINT(bugprone-use-after-move): reaches no terminal
    EXPECT_FALSE(ends.egress.is_open());          // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(flag->load());
  flag->store(false);
  EXPECT_FALSE(flag->load());
}

// The flag keeps its terminal's block, and the items that name a terminal
// (ghost and kill notices, addressed frames) carry its flag into its own
// queue: the block must still go once its session is over, whether the
// session drained its queue or only let its receiver go, and whether the
// registry's flag goes before the receiver or after it. Counted over many
// terminals, so that what the allocator keeps cached is not mistaken for it.
TEST(TerminalEgress, ATerminalsBlockGoesWithItsLastHandleThoughItsQueueHoldsItsFlag) {
  constexpr int kTerminals = 300;
  for (bool drained : {true, false}) {
    for (bool flag_first : {true, false}) {
      SCOPED_TRACE(std::string(drained ? "drained" : "receiver dropped") +
                   (flag_first ? ", the flag goes first" : ", the receiver goes first"));
      auto run = [&] {
        auto ends = make_terminal_egress(4096);
        ends.egress.mark_open(true);
        OpenFlag flag = ends.egress.open_flag();
        ASSERT_EQ(push_outbound(ends.egress, AddressedFramesItem{{}, flag, {SharedBytes::copy_of("a")}}),
                  PushOutcome::Queued);
        ASSERT_EQ(push_outbound(ends.egress, FramesThenCloseItem{{}, flag, {SharedBytes::copy_of("b")}}),
                  PushOutcome::Queued);
        if (drained) ends.receiver.close_and_drop();
        if (flag_first) flag.reset();
        { auto gone = std::move(ends.receiver); }
        EXPECT_EQ(push_outbound(ends.egress, AddressedFramesItem{{}, flag, {SharedBytes::copy_of("c")}}),
                  PushOutcome::Closed);
      };
      run();  // the first terminal fills what is cached for all the others
      const std::size_t before = ::mallinfo2().uordblks;
      for (int i = 0; i < kTerminals; ++i) run();
      const std::size_t after = ::mallinfo2().uordblks;
      EXPECT_LT(after, before + kTerminals * sizeof(ByteBudget)) << before << " -> " << after;
    }
  }
}

// However the receiver takes an item, its cost goes back to the budget: a
// session that selects over its queue must not leak its budget away.
TEST(TerminalEgress, EveryWayOfTakingAnItemGivesItsCostBack) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(4096);
  ASSERT_EQ(push_outbound(egress, frames_of({100})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({200})), PushOutcome::Queued);
  auto source = receiver.source();
  auto taken = source.try_take();
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(egress.budget()->used.load(), outbound_item_cost(frames_of({200})));
  ASSERT_TRUE(receiver.try_receive().has_value());
  EXPECT_EQ(egress.budget()->used.load(), 0u);
  EXPECT_FALSE(source.try_take().has_value());  // nothing queued: not ready
  EXPECT_EQ(egress.budget()->used.load(), 0u);

  // Gathered into a list: each item after what the list held, in order.
  ASSERT_EQ(push_outbound(egress, frames_of({300})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({400})), PushOutcome::Queued);
  std::vector<OutboundItem> gathered;
  ASSERT_TRUE(receiver.try_receive_into(gathered).has_value());
  EXPECT_EQ(egress.budget()->used.load(), outbound_item_cost(frames_of({400})));
  ASSERT_TRUE(receiver.try_receive_into(gathered).has_value());
  EXPECT_EQ(egress.budget()->used.load(), 0u);
  EXPECT_EQ(receiver.try_receive_into(gathered).error(), runtime::QueueError::Empty);
  ASSERT_EQ(gathered.size(), 2u);
  EXPECT_EQ(std::get<FramesItem>(gathered[0]).frames.front().size(), 300u);
  EXPECT_EQ(std::get<FramesItem>(gathered[1]).frames.front().size(), 400u);
}

TEST(TerminalEgress, AnOversizedFirstItemIsQueuedAndTheNextRefusedUntilTaken) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(1024);
  EXPECT_EQ(push_outbound(egress, frames_of({5000})), PushOutcome::Queued);
  EXPECT_EQ(egress.budget()->used.load(), 64u + 5032u);

  auto small = frames_of({1});
  EXPECT_EQ(push_outbound(egress, std::move(small)), PushOutcome::Full);
  // The refused item stays with the producer.
  EXPECT_EQ(std::get<FramesItem>(small).frames.size(), 1u);

  ASSERT_TRUE(receiver.try_receive().has_value());
  EXPECT_EQ(egress.budget()->used.load(), 0u);
  EXPECT_EQ(push_outbound(egress, std::move(small)), PushOutcome::Queued);
}

TEST(TerminalEgress, ABudgetExactlyFullAdmitsTheItemThatFillsIt) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 100);
  std::uint64_t first_cost = outbound_item_cost(frames_of({1000}));
  ASSERT_EQ(push_outbound(egress, frames_of({1000})), PushOutcome::Queued);
  std::uint64_t remaining = 6400 - first_cost;  // cost of a frame of n bytes is 96 + n
  EXPECT_EQ(push_outbound(egress, frames_of({remaining - 96 + 1})), PushOutcome::Full);
  EXPECT_EQ(egress.budget()->used.load(), first_cost);
  EXPECT_EQ(push_outbound(egress, frames_of({remaining - 96})), PushOutcome::Queued);
  EXPECT_EQ(egress.budget()->used.load(), 6400u);
}

TEST(TerminalEgress, NoFreeSlotAnswersFullAndGivesTheChargeBack) {
  OutboundLimits limits(1'000'000);
  limits.slots = 1;
  auto [budgeted, slots_receiver, slots_close, slots_closed] = make_terminal_egress(limits);
  ASSERT_EQ(push_outbound(budgeted, frames_of({10})), PushOutcome::Queued);
  auto used = budgeted.budget()->used.load();
  EXPECT_EQ(push_outbound(budgeted, frames_of({10})), PushOutcome::Full);
  EXPECT_EQ(budgeted.budget()->used.load(), used);
}

TEST(TerminalEgress, WithoutAByteLimitOnlyAFullQueueRefuses) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(1));
  ASSERT_EQ(push_outbound(egress, frames_of({1'000'000})), PushOutcome::Queued);
  EXPECT_EQ(push_outbound(egress, frames_of({})), PushOutcome::Full);
}

TEST(TerminalEgress, AfterTheSessionEndsEveryPushIsClosedAndChargesNothing) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(4096);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(push_outbound(egress, frames_of({3})), PushOutcome::Closed);
  EXPECT_EQ(egress.budget()->used.load(), 0u);
  EXPECT_EQ(try_reserve_outbound(egress).error(), PushOutcome::Closed);
}

TEST(TerminalEgress, ANoticeThroughAReservedSlotReachesATerminalWhoseBudgetIsSpent) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 4);
  ASSERT_EQ(push_outbound(egress, frames_of({500})), PushOutcome::Queued);
  ASSERT_EQ(push_outbound(egress, frames_of({1})), PushOutcome::Full);

  auto permit = try_reserve_outbound(egress);
  ASSERT_TRUE(permit.has_value());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(push_outbound(egress, FramesThenCloseItem{{SessionId::random(), 7}, flag, {SharedBytes::copy_of("bye")}},
                          OutboundClass::Notice, std::move(*permit)),
            PushOutcome::Queued);
  EXPECT_EQ(egress.budget()->used.load(), 596u + 99u);  // above the limit: no test, no refusal

  ASSERT_TRUE(receiver.try_receive().has_value());
  auto kill = receiver.try_receive();
  ASSERT_TRUE(kill.has_value());
  auto* item = std::get_if<FramesThenCloseItem>(&*kill);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->key.generation, 7u);
  EXPECT_EQ(item->open_flag, flag);
  EXPECT_EQ(egress.budget()->used.load(), 0u);
}

// The class decides the budget test, the reserved slot only the slot: an
// ordinary item through a reserved slot is still refused by a spent budget
// (and gives its slot back); a notice without one still needs a free slot.
TEST(TerminalEgress, TheBudgetTestFollowsTheClassNotTheSlot) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(64 * 4);
  ASSERT_EQ(push_outbound(egress, frames_of({500})), PushOutcome::Queued);
  const auto spent = egress.budget()->used.load();
  auto permit = try_reserve_outbound(egress);
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(push_outbound(egress, frames_of({1}), OutboundClass::Ordinary, std::move(*permit)), PushOutcome::Full);
  EXPECT_EQ(egress.budget()->used.load(), spent);
  EXPECT_EQ(push_outbound(egress, frames_of({1}), OutboundClass::Message), PushOutcome::Full);
  EXPECT_EQ(push_outbound(egress, frames_of({1}), OutboundClass::Notice), PushOutcome::Queued);
  EXPECT_EQ(egress.budget()->used.load(), spent + outbound_item_cost(frames_of({1})));

  auto [one, one_receiver, one_close, one_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(1));
  ASSERT_EQ(push_outbound(one, frames_of({1})), PushOutcome::Queued);
  EXPECT_EQ(push_outbound(one, frames_of({1}), OutboundClass::Notice), PushOutcome::Full);
  EXPECT_EQ(one.budget()->used.load(), outbound_item_cost(frames_of({1})));
}

TEST(TerminalEgress, AFullQueueRefusesAReservationWithoutWaiting) {
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(1));
  auto held = try_reserve_outbound(egress);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(try_reserve_outbound(egress).error(), PushOutcome::Full);
  EXPECT_EQ(push_outbound(egress, frames_of({})), PushOutcome::Full);
}

TEST(TerminalEgress, TheWaitingReservationResolvesWhenTheEngineTakesAnItem) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{.worker_threads = 2, .blocking = {}});
  auto [egress, receiver, egress_close, egress_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(1));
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
    if (reserved) (void)push_outbound(target, BarrierItem{}, OutboundClass::Notice, std::move(*permit));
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
      EXPECT_LE(egress.budget()->used.load(), kLimit);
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
  EXPECT_EQ(egress.budget()->used.load(), 0u);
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
    // The console user's terminal has a budget too, without a byte limit.
    auto [b, b_rx, b_close, b_closed] = make_terminal_egress(OutboundLimits::without_byte_limit(4));
    open_output_batch();
    EXPECT_EQ(push_outbound(a, frame("a1"), OutboundClass::Message), PushOutcome::Queued);
    EXPECT_EQ(push_outbound(b, frame("b1"), OutboundClass::Message), PushOutcome::Queued);
    EXPECT_EQ(push_outbound(a, frame("a2"), OutboundClass::Message), PushOutcome::Queued);
    EXPECT_EQ(a_rx.size(), 0u);
    EXPECT_EQ(b_rx.size(), 0u);
    end_output_batch();
    OutboundItem joined = FramesItem{{SharedBytes::copy_of("a1"), SharedBytes::copy_of("a2")}};
    EXPECT_EQ(a.budget()->used.load(), outbound_item_cost(joined));
    EXPECT_EQ(drain(a_rx), (Items{"a1|a2"}));
    EXPECT_EQ(drain(b_rx), (Items{"b1"}));
    EXPECT_EQ(a.budget()->used.load(), 0u);
    EXPECT_EQ(b.budget()->used.load(), 0u);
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
      EXPECT_EQ(push_outbound(egress, frame("kept"), OutboundClass::Message), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, OutboundItem{BarrierItem{}}), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, frame("after"), OutboundClass::Message), PushOutcome::Queued);
      end_output_batch();
      EXPECT_EQ(drain(rx), (Items{"kept", "<other>", "after"}));
    }
    {
      // Room for one 200-byte frame's item, not for two.
      OutboundItem big = frame(std::string(200, 'x'));
      auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(outbound_item_cost(big) + 10);
      open_output_batch();
      EXPECT_EQ(push_outbound(egress, frame(std::string(200, 'x')), OutboundClass::Message), PushOutcome::Queued);
      EXPECT_EQ(push_outbound(egress, frame(std::string(200, 'y')), OutboundClass::Message), PushOutcome::Full);
      EXPECT_EQ(rx.size(), 1u);
      end_output_batch();
      EXPECT_EQ(drain(rx), (Items{std::string(200, 'x')}));
    }
    co_return;
  }());
  EXPECT_TRUE(runtime::testing::finish(future));
}

// Many terminals in one batch, pushed in turns, with one of them written
// early and kept again: each gets its own frames once, in push order, more
// than one item's worth split into items, and every charge comes back.
TEST(OutboundBatch, ManyTerminalsEachGetTheirOwnFramesOnceInOrder) {
  runtime::Scheduler scheduler(runtime::testing::workers(1));
  auto future = runtime::testing::start_task(scheduler, []() -> Awaitable<void> {
    constexpr int kTerminals = 100;
    std::vector<TerminalEnds> ends;
    for (int t = 0; t < kTerminals; ++t) ends.push_back(make_terminal_egress(1 << 20));
    auto name = [](int t, int round) { return std::to_string(t) + "." + std::to_string(round); };
    open_output_batch();
    for (int round = 0; round < 3; ++round) {
      for (int t = 0; t < kTerminals; ++t) {
        EXPECT_EQ(push_outbound(ends[t].egress, frame(name(t, round)), OutboundClass::Message), PushOutcome::Queued);
      }
      if (round == 0) {
        EXPECT_EQ(push_outbound(ends[7].egress, OutboundItem{BarrierItem{}}), PushOutcome::Queued);
      }
    }
    // Terminal 3 gets more frames than one item carries.
    for (int round = 3; round < 3 + static_cast<int>(kMaxBatchedFrames); ++round) {
      EXPECT_EQ(push_outbound(ends[3].egress, frame(name(3, round)), OutboundClass::Message), PushOutcome::Queued);
    }
    end_output_batch();
    for (int t = 0; t < kTerminals; ++t) {
      SCOPED_TRACE(t);
      Items expected;
      if (t == 7) {
        expected = {name(t, 0), "<other>", name(t, 1) + "|" + name(t, 2)};
      } else if (t == 3) {
        std::string first, rest;
        for (int round = 0; round < 3 + static_cast<int>(kMaxBatchedFrames); ++round) {
          auto& into = round < static_cast<int>(kMaxBatchedFrames) ? first : rest;
          into += (into.empty() ? "" : "|") + name(t, round);
        }
        expected = {first, rest};
      } else {
        expected = {name(t, 0) + "|" + name(t, 1) + "|" + name(t, 2)};
      }
      EXPECT_EQ(drain(ends[t].receiver), expected);
      EXPECT_EQ(ends[t].egress.budget()->used.load(), 0u);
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
    EXPECT_EQ(push_outbound(egress, frame("left"), OutboundClass::Message), PushOutcome::Queued);
    EXPECT_EQ(rx.size(), 0u);
    co_await boost::asio::post(boost::asio::use_awaitable);
    // Ended, not only written: the next message is queued at once.
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(push_outbound(egress, frame("later"), OutboundClass::Message), PushOutcome::Queued);
    EXPECT_EQ(drain(rx), (Items{"left", "later"}));
    co_return;
  }());
  EXPECT_TRUE(runtime::testing::finish(future));

  auto [egress, rx, egress_close, egress_closed] = make_terminal_egress(1 << 20);
  open_output_batch();
  EXPECT_EQ(push_outbound(egress, frame("plain"), OutboundClass::Message), PushOutcome::Queued);
  EXPECT_EQ(drain(rx), (Items{"plain"}));
}

}  // namespace
}  // namespace brellix::registry
