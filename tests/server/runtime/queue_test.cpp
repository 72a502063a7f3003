#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"

namespace brellix::runtime {
namespace {

TEST(BoundedQueue, TrySendReportsFullAndClosedAndKeepsTheValue) {
  auto [sender, receiver] = make_bounded_queue<std::string>(1);
  std::string first = "first";
  ASSERT_TRUE(sender.try_send(std::move(first)).has_value());

  std::string second = "second";
  auto full = sender.try_send(std::move(second));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), QueueError::Full);
  EXPECT_EQ(second, "second");  // a refused value stays with the caller

  receiver.close();
  auto closed = sender.try_send(std::move(second));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), QueueError::Closed);

  // Items queued before the close are still delivered, then Closed.
  EXPECT_EQ(receiver.try_receive().value(), "first");
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Closed);
}

// A receiver that keeps a sender's count stays open however many other
// senders come and go; a sender of another queue is not kept, and its own
// queue ends as it would have.
TEST(BoundedQueue, AReceiverThatKeepsASenderStaysOpenWhenEveryOtherGoes) {
  auto [sender, receiver] = make_bounded_queue<int>(4);
  receiver.keep_sender(std::move(sender));
  {
    auto more = receiver.sender();
    ASSERT_TRUE(more.try_send(1).has_value());
  }
  EXPECT_EQ(receiver.try_receive().value(), 1);
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Empty);

  auto [other_sender, other_receiver] = make_bounded_queue<int>(1);
  receiver.keep_sender(std::move(other_sender));
  EXPECT_EQ(other_receiver.try_receive().error(), QueueError::Closed);
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Empty);

  // Without a kept sender, the queue ends with its last sender.
  auto [plain_sender, plain_receiver] = make_bounded_queue<int>(1);
  auto copy = plain_receiver.sender();
  { auto gone = std::move(plain_sender); }
  EXPECT_EQ(plain_receiver.try_receive().error(), QueueError::Empty);
  { auto gone = std::move(copy); }
  EXPECT_EQ(plain_receiver.try_receive().error(), QueueError::Closed);
}

TEST(BoundedQueue, TrySendSomeTakesWhatFitsInOrderAndLeavesTheRest) {
  auto [sender, receiver] = make_bounded_queue<std::string>(3);
  auto held = sender.try_reserve();  // a reserved slot is not free
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> values{"a", "b", "c", "d"};

  auto taken = sender.try_send_some(std::span(values));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, 2u);
  EXPECT_EQ(values[2], "c");  // the ones not taken stay with the caller
  EXPECT_EQ(values[3], "d");
  EXPECT_EQ(sender.try_send_some(std::span(values).subspan(2)).value(), 0u);

  std::move(*held).send("held");
  EXPECT_EQ(receiver.try_receive().value(), "a");
  EXPECT_EQ(sender.try_send_some(std::span(values).subspan(2)).value(), 1u);
  EXPECT_EQ(receiver.try_receive().value(), "b");
  EXPECT_EQ(receiver.try_receive().value(), "held");
  EXPECT_EQ(receiver.try_receive().value(), "c");

  receiver.close();
  auto closed = sender.try_send_some(std::span(values).subspan(3));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), QueueError::Closed);
  EXPECT_EQ(values[3], "d");
}

TEST(BoundedQueue, ClosedOnlyWhenEverySenderCopyAndPermitIsGone) {
  auto [sender, receiver] = make_bounded_queue<int>(4);
  auto copy = std::make_optional(sender);
  auto permit = sender.try_reserve();
  ASSERT_TRUE(permit.has_value());

  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Empty);
  copy.reset();
  // The outstanding permit still counts: its value is on its way.
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Empty);
  std::move(*permit).send(7);
  EXPECT_EQ(receiver.try_receive().value(), 7);
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Closed);
}

TEST(BoundedQueue, PermitsHoldSlotsAndAnUnusedPermitGivesItsSlotBack) {
  auto [sender, receiver] = make_bounded_queue<int>(2);
  std::optional<SlotPermit<int>> a(sender.try_reserve().value());
  std::optional<SlotPermit<int>> b(sender.try_reserve().value());
  EXPECT_EQ(sender.try_reserve().error(), QueueError::Full);
  EXPECT_EQ(sender.try_send(1).error(), QueueError::Full);

  a.reset();  // dropped unused
  EXPECT_TRUE(sender.try_send(1).has_value());
  std::move(*b).send(2);  // never fails, even with the queue otherwise full
  EXPECT_EQ(receiver.try_receive().value(), 1);
  EXPECT_EQ(receiver.try_receive().value(), 2);
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Empty);
}

TEST(BoundedQueue, OccupiedSlotsCountQueuedItemsAndReservedSlots) {
  auto [sender, receiver] = make_bounded_queue<int>(3);
  EXPECT_EQ(sender.occupied_slots(), 0u);
  ASSERT_TRUE(sender.try_send(1).has_value());
  std::optional<SlotPermit<int>> permit(sender.try_reserve().value());
  EXPECT_EQ(sender.occupied_slots(), 2u);
  permit.reset();
  EXPECT_EQ(sender.occupied_slots(), 1u);
  EXPECT_EQ(receiver.try_receive().value(), 1);
  EXPECT_EQ(sender.occupied_slots(), 0u);
}

TEST(BoundedQueue, PermitSendAfterReceiverIsGoneDropsTheValue) {
  auto [sender, receiver] = make_bounded_queue<std::shared_ptr<int>>(1);
  auto permit = sender.try_reserve();
  ASSERT_TRUE(permit.has_value());
  auto value = std::make_shared<int>(1);
  { auto gone = std::move(receiver); }
  std::move(*permit).send(value);
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_TRUE(sender.is_closed());
}

TEST(BoundedQueue, UnusedPermitOutlivingBothEndsIsDroppedCleanly) {
  std::optional<SlotPermit<int>> permit;
  {
    auto [sender, receiver] = make_bounded_queue<int>(1);
    permit.emplace(sender.try_reserve().value());
  }
  // The queue's last owner goes here. What this checks shows only in the
  // ThreadSanitizer run of these tests, which CI makes: a lock released
  // after its state was freed.
  permit.reset();
}

TEST(BoundedQueue, ReserveWaitsForRoom) {
  Scheduler scheduler(testing::workers(2));
  auto [sender, receiver] = make_bounded_queue<int>(1);
  ASSERT_TRUE(sender.try_send(0).has_value());

  auto reserver = testing::start_task(scheduler, [](BoundedSender<int> sender) -> Awaitable<bool> {
    auto permit = co_await sender.reserve();
    if (!permit) co_return false;
    std::move(*permit).send(1);
    co_return true;
  }(sender));
  // kept alive by: the caller, which owns the channel end and awaits this call
  auto drain = testing::start_task(scheduler, [](QueueReceiver<int>& receiver) -> Awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (int i = 0; i < 2; ++i) {
      auto item = co_await receiver.receive();
      if (!item) break;
      seen.push_back(*item);
    }
    co_return seen;
  }(receiver));
  EXPECT_EQ(testing::finish(reserver), true);
  EXPECT_EQ(testing::finish(drain), (std::vector<int>{0, 1}));
}

// Every terminal keeps a queue, and nearly none ever waits for a slot: the
// list of waiting reservers is made for the first to wait and goes with the
// last, whether it left unserved or took its granted slot. Kept after that,
// it would cost every queue that once filled a block for good. Counted over
// many queues kept alive, so that what the allocator caches is not mistaken
// for it.
TEST(BoundedQueue, TheWaitingReserversListGoesWithTheLastOfThem) {
  struct Count final : WakeTarget {
    void wake() noexcept override { ++wakes; }
    int wakes = 0;
  };
  constexpr int kQueues = 300;
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "the reserver took its slot" : "the reserver left unserved");
    std::vector<std::pair<BoundedSender<int>, QueueReceiver<int>>> queues;
    queues.reserve(2 * kQueues + 1);
    auto count = std::make_shared<Count>();
    // Each queue ends holding one item, whether a reserver waited on it or not.
    auto run = [&](bool wait) {
      auto& [sender, receiver] = queues.emplace_back(make_bounded_queue<int>(1));
      ASSERT_TRUE(sender.try_send(0).has_value());
      if (!wait) return;
      auto source = sender.reserve_source();
      EXPECT_FALSE(source.try_take().has_value());
      source.arm(count);
      EXPECT_FALSE(source.try_take().has_value());  // no slot yet: still waiting
      if (granted) {
        ASSERT_TRUE(receiver.try_receive().has_value());
        auto permit = source.try_take();
        ASSERT_TRUE(permit.has_value() && permit->has_value());
        std::move(**permit).send(1);
      }
      source.disarm();
    };
    run(true);  // the first queue fills what is cached for all the others
    const std::size_t start = ::mallinfo2().uordblks;
    for (int i = 0; i < kQueues; ++i) run(false);
    const std::size_t unwaited = ::mallinfo2().uordblks;
    for (int i = 0; i < kQueues; ++i) run(true);
    const std::size_t waited = ::mallinfo2().uordblks;
    // A list kept by each queue would cost it a block of at least 32 bytes.
    EXPECT_LT(waited - unwaited, unwaited - start + kQueues * 16) << start << " -> " << unwaited << " -> " << waited;
    EXPECT_EQ(count->wakes, granted ? kQueues + 1 : 0);
  }
}

// Waiting reservers are told apart by their ids, also once one ahead of
// them has left and after the list was made anew: a freed slot goes to the
// first still waiting, and one that leaves gives up only its own place.
TEST(BoundedQueue, ReserversKeepTheirOwnPlacesWhenOneAheadLeaves) {
  struct Quiet final : WakeTarget {
    void wake() noexcept override {}
  };
  const Waker waker = std::make_shared<Quiet>();
  auto [sender, receiver] = make_bounded_queue<int>(1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first list" : "a list made anew");
    ASSERT_TRUE(sender.try_send(0).has_value());
    auto first = sender.reserve_source();
    auto second = sender.reserve_source();
    auto third = sender.reserve_source();
    first.arm(waker);
    second.arm(waker);
    first.disarm();
    third.arm(waker);
    ASSERT_TRUE(receiver.try_receive().has_value());  // the slot goes to `second`
    EXPECT_FALSE(third.try_take().has_value());
    third.disarm();
    auto permit = second.try_take();
    ASSERT_TRUE(permit.has_value() && permit->has_value());
    std::move(**permit).send(round + 1);
    auto item = receiver.try_receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, round + 1);
  }
}

TEST(BoundedQueue, WaitingReserverSeesClosedWhenTheReceiverGoes) {
  Scheduler scheduler(testing::workers(2));
  auto [sender, receiver] = make_bounded_queue<int>(1);
  ASSERT_TRUE(sender.try_send(0).has_value());
  auto reserver = testing::start_task(scheduler, [](BoundedSender<int> sender) -> Awaitable<QueueError> {
    auto permit = co_await sender.reserve();
    co_return permit ? QueueError::Empty : permit.error();
  }(sender));
  { auto gone = std::move(receiver); }
  EXPECT_EQ(testing::finish(reserver), QueueError::Closed);
}

TEST(BoundedQueue, ReceiveReportsClosedWhenTheLastSenderGoesWhileWaiting) {
  Scheduler scheduler(testing::workers(2));
  auto [sender, receiver] = make_bounded_queue<int>(1);
  auto waiter = testing::start_task(scheduler, [](QueueReceiver<int> receiver) -> Awaitable<QueueError> {
    auto item = co_await receiver.receive();
    co_return item ? QueueError::Empty : item.error();
  }(std::move(receiver)));
  { auto gone = std::move(sender); }
  EXPECT_EQ(testing::finish(waiter), QueueError::Closed);
}

// Items are kept one node each: a queue drained to empty and filled again
// keeps its order and count, and what is still queued when the receiver
// goes is destroyed with it rather than left behind.
TEST(BoundedQueue, ItemsKeepTheirOrderAcrossDrainsAndGoWithTheReceiver) {
  auto [sender, receiver] = make_bounded_queue<std::shared_ptr<int>>(4);
  int sent = 0;
  int taken = 0;
  for (int round = 1; round <= 4; ++round) {
    for (int i = 0; i < round; ++i) {
      ASSERT_TRUE(sender.try_send(std::make_shared<int>(sent++)).has_value());
    }
    EXPECT_EQ(receiver.size(), static_cast<std::size_t>(round));
    // Half taken, one more queued behind the rest, then all taken.
    for (int i = 0; i < round / 2; ++i) EXPECT_EQ(*receiver.try_receive().value(), taken++);
    if (round < 4) {
      ASSERT_TRUE(sender.try_send(std::make_shared<int>(sent++)).has_value());
    }
    while (auto item = receiver.try_receive()) EXPECT_EQ(**item, taken++);
    EXPECT_EQ(receiver.size(), 0u);
  }
  EXPECT_EQ(taken, sent);

  auto watched = std::make_shared<int>(-1);
  ASSERT_TRUE(sender.try_send(std::shared_ptr<int>(watched)).has_value());
  ASSERT_TRUE(sender.try_send(std::shared_ptr<int>(watched)).has_value());
  ASSERT_TRUE(sender.try_send(std::shared_ptr<int>(watched)).has_value());
  EXPECT_EQ(*receiver.try_receive().value(), -1);
  EXPECT_EQ(watched.use_count(), 3);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(watched.use_count(), 1);
  EXPECT_EQ(sender.try_send(std::make_shared<int>(0)).error(), QueueError::Closed);
}

TEST(UnboundedQueue, SendsUntilClosedAndKeepsARefusedValue) {
  auto [sender, receiver] = make_unbounded_queue<std::string>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(std::to_string(i)).has_value());
  EXPECT_EQ(receiver.size(), 1000u);
  receiver.close();
  std::string late = "late";
  EXPECT_EQ(sender.send(std::move(late)).error(), QueueError::Closed);
  EXPECT_EQ(late, "late");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(receiver.try_receive().value(), std::to_string(i));
  EXPECT_EQ(receiver.try_receive().error(), QueueError::Closed);
}

// A plain thread's wait with a bound: Empty once the bound passes with
// nothing sent, the item when one comes during the wait, Closed when the
// last sender goes.
TEST(UnboundedQueue, BoundedBlockingReceiveAnswersEmptyItemOrClosed) {
  using namespace std::chrono_literals;
  auto [sender, receiver] = make_unbounded_queue<int>();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.blocking_receive_for(30ms).error(), QueueError::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);

  std::thread late([&sender] {
    std::this_thread::sleep_for(20ms);
    (void)sender.send(7);
  });
  EXPECT_EQ(receiver.blocking_receive_for(10s).value_or(-1), 7);
  late.join();

  ASSERT_TRUE(sender.send(8).has_value());
  EXPECT_EQ(receiver.blocking_receive_for(0ms).value_or(-1), 8);
  std::thread gone([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto dropped = std::move(sender);
  });
  EXPECT_EQ(receiver.blocking_receive_for(10s).error(), QueueError::Closed);
  gone.join();
}

// Producers on plain threads and async producers on the workers; the single
// consumer is a writer thread. Every item arrives exactly once, in order per
// producer.
TEST(BoundedQueue, ManyProducersOneBlockingConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Scheduler scheduler(testing::workers(2));
  auto [sender, receiver] = make_bounded_queue<std::pair<int, int>>(8);

  std::vector<int> next(kProducers * 2, 0);
  bool in_order = true;
  std::thread consumer([&, receiver = std::move(receiver)]() mutable {
    while (auto item = receiver.blocking_receive()) {
      if (item->second != next[item->first]) in_order = false;
      ++next[item->first];
    }
  });

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, sender]() mutable {
      for (int i = 0; i < kPerProducer;) {
        std::pair<int, int> item{p, i};
        if (sender.try_send(std::move(item))) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::future<std::expected<void, RunError>>> tasks;
  for (int p = kProducers; p < 2 * kProducers; ++p) {
    tasks.push_back(testing::start_task(scheduler, [](BoundedSender<std::pair<int, int>> sender, int p) -> Awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        auto permit = co_await sender.reserve();
        if (!permit) co_return;
        std::move(*permit).send({p, i});
      }
    }(sender, p)));
  }
  { auto gone = std::move(sender); }
  for (auto& thread : threads) thread.join();
  for (auto& task : tasks) EXPECT_TRUE(testing::finish(task));
  consumer.join();
  EXPECT_TRUE(in_order);
  for (int count : next) EXPECT_EQ(count, kPerProducer);
}

// A thread that only drains keeps none of the nodes it frees; they go to
// the spare pool in batches, and the next pushing thread takes them from
// there. Each round's threads end with nodes still kept or half a batch
// spilled, and the rounds together pass more nodes than the pool holds:
// every item still arrives whole and in order.
TEST(UnboundedQueue, NodesFreedOnADrainingThreadServeTheNextPushingThread) {
  constexpr int kRounds = 3;
  constexpr int kItems = 30'000;
  auto [sender, receiver] = make_unbounded_queue<std::string>();
  int arrived = 0;
  bool whole = true;
  for (int round = 0; round < kRounds; ++round) {
    std::thread producer([&sender, round] {
      for (int i = 0; i < kItems; ++i) (void)sender.send("item " + std::to_string(round) + "/" + std::to_string(i));
    });
    std::thread consumer([&receiver, &arrived, &whole, round] {
      for (int i = 0; i < kItems;) {
        auto item = receiver.try_receive();
        if (!item) {
          std::this_thread::yield();
          continue;
        }
        if (*item != "item " + std::to_string(round) + "/" + std::to_string(i)) whole = false;
        ++arrived;
        ++i;
      }
    });
    producer.join();
    consumer.join();
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(arrived, kRounds * kItems);
  EXPECT_EQ(receiver.size(), 0u);
}

// A sink that records what it took and answers as told.
class RecordingSink final : public DirectSink<std::string> {
 public:
  DirectTake take_direct(std::string& value) override {
    ++calls;
    if (answer == DirectTake::Refused) return answer;
    taken.push_back(value);
    if (answer == DirectTake::TakenWithRest) value = "rest of " + value;
    return answer;
  }
  DirectTake answer = DirectTake::Taken;
  int calls = 0;
  std::vector<std::string> taken;
};

// A hand-over reaches the sink only while the receiver is idle with nothing
// queued or reserved; otherwise the value stays with the sender, untouched.
TEST(BoundedQueue, HandOverOnlyToAnIdleReceiverWithNothingQueued) {
  struct Case {
    const char* name;
    bool sink = true;
    bool idle = true;
    bool queued = false;
    bool reserved = false;
    bool closed = false;
    bool taken_since_idle = false;
    bool handed_over = true;
  };
  const Case cases[] = {
      {"idle and empty"},
      {"no sink", false, true, false, false, false, false, false},
      {"not idle", true, false, false, false, false, false, false},
      {"an item queued", true, true, true, false, false, false, false},
      {"a slot reserved", true, true, false, true, false, false, false},
      {"closed", true, true, false, false, true, false, false},
      {"an item taken since the receiver went idle", true, true, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_bounded_queue<std::string>(4);
    RecordingSink sink;
    if (c.sink) receiver.set_direct_sink(&sink);
    std::optional<SlotPermit<std::string>> permit;
    if (c.reserved) permit.emplace(sender.try_reserve().value());
    if (c.queued) {
      ASSERT_TRUE(sender.try_send("queued").has_value());
    }
    receiver.set_idle(c.idle);
    if (c.taken_since_idle) {
      EXPECT_EQ(receiver.try_receive().value(), "queued");
    }
    if (c.closed) receiver.close();
    std::string value = "offered";
    EXPECT_EQ(sender.try_hand_over(value), c.handed_over);
    EXPECT_EQ(value, "offered");
    EXPECT_EQ(sink.taken.size(), c.handed_over ? 1u : 0u);
    EXPECT_EQ(receiver.size(), c.queued && !c.taken_since_idle ? 1u : 0u);
  }
}

TEST(BoundedQueue, HandOverAnswersOfTheSink) {
  auto [sender, receiver] = make_bounded_queue<std::string>(4);
  RecordingSink sink;
  receiver.set_direct_sink(&sink);
  receiver.set_idle(true);

  sink.answer = DirectTake::Refused;
  std::string refused = "refused";
  EXPECT_FALSE(sender.try_hand_over(refused));
  EXPECT_EQ(refused, "refused");
  EXPECT_EQ(receiver.size(), 0u);

  // What the sink leaves in the value's place is queued, and taking it ends
  // the idle state: the next offer is refused without asking the sink.
  sink.answer = DirectTake::TakenWithRest;
  std::string partly = "partly";
  EXPECT_TRUE(sender.try_hand_over(partly));
  EXPECT_EQ(receiver.try_receive().value(), "rest of partly");
  sink.answer = DirectTake::Taken;
  const int calls = sink.calls;
  std::string after_take = "after take";
  EXPECT_FALSE(sender.try_hand_over(after_take));
  EXPECT_EQ(sink.calls, calls);

  receiver.set_idle(true);
  EXPECT_TRUE(sender.try_hand_over(after_take));
  EXPECT_EQ(sink.taken.back(), "after take");
  EXPECT_EQ(receiver.size(), 0u);

  // Once the sink is taken away it is never called again.
  receiver.set_direct_sink(nullptr);
  receiver.set_idle(true);
  std::string unnamed = "unnamed";
  EXPECT_FALSE(sender.try_hand_over(unnamed));
  EXPECT_EQ(sink.calls, calls + 1);
}

}  // namespace
}  // namespace brellix::runtime
