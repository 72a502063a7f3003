#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "testkit/wait.h"

namespace brellix::runtime {
namespace {

TEST(Oneshot, DeliversOnceAndReportsEveryOtherEnd) {
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    EXPECT_EQ(receiver.try_receive().error(), OneshotError::NotReady);
    ASSERT_TRUE(sender.send("value").has_value());
    EXPECT_EQ(receiver.try_receive().value(), "value");
    EXPECT_EQ(receiver.try_receive().error(), OneshotError::AlreadyReceived);
  }
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.try_receive().error(), OneshotError::SenderDropped);
  }
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    EXPECT_FALSE(sender.is_closed());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.send("late").error(), OneshotError::ReceiverGone);
  }
  {
    // The sender outlives the receiver and is dropped unused: it is the
    // state's last owner (ThreadSanitizer reports a fault here).
    auto [sender, receiver] = make_oneshot<std::string>();
    { auto gone = std::move(receiver); }
    { auto gone = std::move(sender); }
  }
}

TEST(Oneshot, WaitingReceiverSeesTheValueOrTheDroppedSender) {
  Scheduler scheduler(testing::workers(2));
  auto receive = [](OneshotReceiver<int> receiver) -> Awaitable<std::string> {
    auto value = co_await receiver.receive();
    co_return value ? std::to_string(*value)
                 : std::string(value.error() == OneshotError::SenderDropped ? "sender dropped" : "other error");
  };
  auto [sender, receiver] = make_oneshot<int>();
  auto delivered = testing::start_task(scheduler, receive(std::move(receiver)));
  std::thread([sender = std::move(sender)]() mutable { (void)sender.send(42); }).join();
  EXPECT_EQ(testing::finish(delivered), "42");

  auto [sender2, receiver2] = make_oneshot<int>();
  auto dropped = testing::start_task(scheduler, receive(std::move(receiver2)));
  std::thread([sender = std::move(sender2)] {}).join();
  EXPECT_EQ(testing::finish(dropped), "sender dropped");
}

TEST(Watch, ChangedReportsNewValuesThenSenderGone) {
  Scheduler scheduler(testing::workers(2));
  auto [sender, receiver] = make_watch<int>(0);
  auto copy = receiver;  // has seen what the original has seen
  EXPECT_EQ(receiver.has_changed().value(), false);

  sender.send(1);
  sender.send(2);  // only the latest value is kept
  EXPECT_EQ(receiver.has_changed().value(), true);
  EXPECT_EQ(receiver.borrow(), 2);

  // kept alive by: the caller, which owns the channel end and awaits this call
  auto watcher = [](WatchReceiver<int>& receiver) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto changed = co_await receiver.changed();
      if (!changed) {
        seen.push_back(changed.error() == WatchError::SenderGone ? "sender gone" : "other error");
        co_return seen;
      }
      seen.push_back(std::to_string(receiver.borrow()));
    }
  };
  auto future = testing::start_task(scheduler, watcher(receiver));
  // The watcher sees the pending change at once (2, or 3 if the send below
  // came first); the latest value is always seen; destroying the last
  // sender ends it.
  auto second_sender = sender;
  { auto gone = std::move(sender); }
  second_sender.send(3);
  EXPECT_EQ(copy.borrow_and_update(), 3);
  { auto gone = std::move(second_sender); }
  auto seen = testing::finish(future);
  ASSERT_TRUE(seen.has_value());
  ASSERT_GE(seen->size(), 2u);
  EXPECT_LE(seen->size(), 3u);
  EXPECT_EQ(seen->back(), "sender gone");
  EXPECT_EQ((*seen)[seen->size() - 2], "3");
  EXPECT_EQ(copy.has_changed().error(), WatchError::SenderGone);
}

TEST(Watch, SendIfModifiedWakesOnlyOnAChangeAndCountsReceivers) {
  auto [sender, receiver] = make_watch<bool>(false);
  auto raise = [](bool& value) {
    if (value) return false;
    value = true;
    return true;
  };
  EXPECT_TRUE(sender.send_if_modified(raise));
  EXPECT_EQ(receiver.borrow_and_update(), true);
  EXPECT_FALSE(sender.send_if_modified(raise));
  EXPECT_EQ(receiver.has_changed().value(), false);

  EXPECT_EQ(sender.receiver_count(), 1u);
  {
    auto subscribed = sender.subscribe();
    EXPECT_EQ(subscribed.has_changed().value(), false);  // starts with the current value seen
    EXPECT_EQ(sender.receiver_count(), 2u);
  }
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.receiver_count(), 0u);
}

// Many receivers, each waiting again and again on its own worker, all see
// every round of a shared signal, also after some of them are destroyed or
// moved between waits (each keeps the place it took at its first wait, on
// that wait's thread).
TEST(Watch, ReceiversWaitingRoundAfterRoundSeeEveryChange) {
  Scheduler scheduler(testing::workers(4));
  auto [sender, receiver] = make_watch<int>(0);
  constexpr int kRounds = 50;
  constexpr int kWatchers = 16;
  std::atomic<int> waiting{0};
  // kept alive by: the test, which owns the counter and waits for every watcher
  auto watcher = [](WatchReceiver<int> mine, std::atomic<int>& waiting) -> Awaitable<int> {
    int last = 0;
    while (last < kRounds) {
      waiting.fetch_add(1);
      auto changed = co_await mine.changed();
      if (!changed) break;
      last = mine.borrow();
      if (last % 10 == 0) {
        WatchReceiver<int> moved(std::move(mine));  // a moved receiver goes on waiting
        mine = std::move(moved);
      }
    }
    co_return last;
  };
  std::vector<std::future<std::expected<int, RunError>>> watchers;
  for (int i = 0; i < kWatchers; ++i) watchers.push_back(testing::start_task(scheduler, watcher(receiver, waiting)));
  { auto short_lived = receiver; }  // a receiver that never waits, then goes
  for (int round = 1; round <= kRounds; ++round) {
    // Each watcher has seen the last round before the next is sent.
    EXPECT_TRUE(brellix::testing::wait_until([&] { return waiting.load() >= kWatchers * round; }, testing::kHangLimit,
                                             std::chrono::milliseconds(1)))
        << "round " << round;
    sender.send(round);
  }
  for (auto& future : watchers) {
    auto last = testing::finish(future);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, kRounds);
  }
}

class CountingWaker final : public WakeTarget {
 public:
  void wake() noexcept override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};
};

// A wait is woken by every change while it is armed and by none after it
// disarmed, whether its receiver is the watch's only one (whose waits stand
// among the watch's wakers themselves) or one of several (whose waits go
// through a standing place), and also when a lone receiver gains a copy
// between two of its waits or loses it again. A disarmed wait's waker is
// held by nothing of the watch's.
TEST(Watch, AnArmedWaitIsWokenAndADisarmedOneNeverAloneOrShared) {
  struct Case {
    const char* name;
    int copies_at_start;
    int copies_from_round;  // a copy is made before this round (0: never)
  };
  const Case kCases[] = {{"alone", 0, 0}, {"shared", 2, 0}, {"alone, then shared", 0, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_watch<int>(0);
    std::vector<WatchReceiver<int>> copies(c.copies_at_start, receiver);
    auto waker = std::make_shared<CountingWaker>();
    for (int round = 1; round <= 5; ++round) {
      if (round == c.copies_from_round) copies.push_back(receiver);
      if (round == c.copies_from_round + 1 && c.copies_from_round != 0) copies.clear();
      (void)receiver.borrow_and_update();
      auto source = receiver.changed_source();
      EXPECT_FALSE(source.try_take());
      source.arm(waker);
      source.arm(waker);  // a second arm of the same wait changes nothing
      sender.send(round);
      EXPECT_EQ(waker->wakes.load(), round);
      ASSERT_TRUE(source.try_take());
      EXPECT_EQ(receiver.borrow(), round);
      source.disarm();
      EXPECT_EQ(waker.use_count(), 1);  // no list of the watch holds it any more
      sender.send(-round);
      EXPECT_EQ(waker->wakes.load(), round);
    }
    // The last sender's end wakes an armed wait, which then reports it.
    (void)receiver.borrow_and_update();
    auto source = receiver.changed_source();
    source.arm(waker);
    { auto gone = std::move(sender); }
    EXPECT_EQ(waker->wakes.load(), 6);
    auto end = source.try_take();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error(), WatchError::SenderGone);
  }
}

// A sole receiver that keeps a sender's count holds the watch open whoever
// else lets go, through armed waits too, and lets it go when it goes itself.
TEST(Watch, ASoleReceiverThatKeepsASenderHoldsTheWatchOpenUntilItGoes) {
  // Paired as a terminal pairs its close signal.
  auto state = std::make_shared<detail::WatchState<bool>>(false);
  WatchSender<bool> sender(state);
  SoleWatchReceiver<bool> receiver(std::move(state), 0);
  auto other = receiver.sender();
  receiver.keep_sender(std::move(sender));
  // A sender of another watch is not taken.
  auto [foreign, foreign_receiver] = make_watch<bool>(false);
  receiver.keep_sender(std::move(foreign));
  { auto gone = std::move(foreign); }
  EXPECT_EQ(foreign_receiver.has_changed().error(), WatchError::SenderGone);

  auto waker = std::make_shared<CountingWaker>();
  {
    auto source = receiver.changed_source();
    source.arm(waker);
    { auto gone = std::move(other); }
    EXPECT_EQ(waker->wakes.load(), 0);
    EXPECT_FALSE(source.try_take());
  }
  // Armed and disarmed, the receiver still keeps the count.
  EXPECT_EQ(receiver.has_changed(), false);
  receiver.sender().send(true);
  EXPECT_EQ(receiver.has_changed(), true);
  EXPECT_TRUE(receiver.borrow_and_update());

  // A copy keeps no sender; the count moves with the receiver, and its end
  // wakes the copy's armed wait, which reads the end.
  SoleWatchReceiver<bool> copy(receiver);
  auto source = copy.changed_source();
  source.arm(waker);
  { SoleWatchReceiver<bool> another(copy); }
  auto moved = std::move(receiver);
  EXPECT_EQ(waker->wakes.load(), 0);
  EXPECT_FALSE(source.try_take());
  { auto gone = std::move(moved); }
  EXPECT_EQ(waker->wakes.load(), 1);
  auto end = source.try_take();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), WatchError::SenderGone);
}

// The receivers of a shared watch stand in one place per thread: whichever
// thread a receiver first waited on, and wherever it was moved or copied
// since, a change wakes exactly the waits armed at that moment, and a
// receiver that has gone is left out without harm to the others.
TEST(Watch, SharedReceiversOnSeveralThreadsAreWokenWhileArmedOnly) {
  auto [sender, first] = make_watch<int>(0);
  struct Case {
    const char* name;
    int first_wait_thread;  // 0: this thread, 1 and 2: helper threads
    bool moved;             // moved to a new receiver after its first wait
    bool dropped;           // gone after its first wait
    bool armed;             // armed again, here, when the change is sent
  };
  const Case kCases[] = {
      {"armed on a helper", 1, false, false, true},  {"disarmed on a helper", 1, false, false, false},
      {"moved, then armed", 1, true, false, true},  {"moved, then left", 2, true, false, false},
      {"gone", 2, false, true, false},              {"armed on this thread", 0, false, false, true},
      {"second helper, armed", 2, false, false, true},
  };
  constexpr std::size_t kCount = std::size(kCases);
  // Each receiver in a block of its own, so that a moved one lives elsewhere.
  std::vector<std::unique_ptr<WatchReceiver<int>>> receivers;
  std::vector<std::shared_ptr<CountingWaker>> wakers;
  for (std::size_t i = 0; i < kCount; ++i) {
    receivers.push_back(std::make_unique<WatchReceiver<int>>(first));
    wakers.push_back(std::make_shared<CountingWaker>());
  }
  // Each receiver's first wait, on its thread: armed, then disarmed.
  auto first_wait = [&](int thread) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kCases[i].first_wait_thread != thread) continue;
      auto source = receivers[i]->changed_source();
      source.arm(wakers[i]);
      source.disarm();
    }
  };
  std::thread one(first_wait, 1);
  one.join();
  std::thread two(first_wait, 2);
  two.join();
  first_wait(0);
  std::vector<std::optional<WatchReceiver<int>::Source>> sources(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(wakers[i].use_count(), 1);
    if (kCases[i].moved) receivers[i] = std::make_unique<WatchReceiver<int>>(std::move(*receivers[i]));
    if (kCases[i].dropped) receivers[i].reset();
    if (kCases[i].armed) {
      sources[i].emplace(receivers[i]->changed_source());
      sources[i]->arm(wakers[i]);
    }
  }
  sender.send(1);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(wakers[i]->wakes.load(), kCases[i].armed ? 1 : 0);
    if (kCases[i].armed) {
      EXPECT_TRUE(sources[i]->try_take());
      sources[i].reset();
    }
    EXPECT_EQ(wakers[i].use_count(), 1);  // nothing of the watch's holds a waker between waits
  }
  // The last sender's end reaches a wait through its thread's place too.
  auto source = receivers[0]->changed_source();
  source.arm(wakers[0]);
  { auto gone = std::move(sender); }
  EXPECT_EQ(wakers[0]->wakes.load(), 2);
  auto end = source.try_take();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error(), WatchError::SenderGone);
}

// A place a receiver left in its thread's hub is taken by the next one to
// join, and by that one alone: every wait armed after the churn is woken,
// none twice, and a receiver that joined but is not waiting is not.
TEST(Watch, PlacesLeftInAHubAreTakenAgainOneReceiverEach) {
  auto [sender, first] = make_watch<int>(0);
  constexpr std::size_t kCount = 6;
  std::vector<std::optional<WatchReceiver<int>>> receivers(kCount);
  std::vector<std::shared_ptr<CountingWaker>> wakers;
  for (std::size_t i = 0; i < kCount; ++i) wakers.push_back(std::make_shared<CountingWaker>());
  auto join = [&](std::size_t i) {
    receivers[i].emplace(first);
    auto source = receivers[i]->changed_source();
    source.arm(wakers[i]);
    source.disarm();
  };
  for (std::size_t i = 0; i < 4; ++i) join(i);
  receivers[1].reset();
  receivers[2].reset();
  // Two places left, four receivers to join: 2 and 1 take them, 4 and 5 new ones.
  join(2);
  join(1);
  join(4);
  join(5);
  const bool armed[kCount] = {true, true, true, false, true, false};
  std::vector<std::optional<WatchReceiver<int>::Source>> sources(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!armed[i]) continue;
    sources[i].emplace(receivers[i]->changed_source());
    sources[i]->arm(wakers[i]);
  }
  sender.send(1);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wakers[i]->wakes.load(), armed[i] ? 1 : 0);
  }
  // One that stops waiting takes nothing of the others' places with it.
  sources[1].reset();
  sender.send(2);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wakers[i]->wakes.load(), !armed[i] ? 0 : i == 1 ? 1 : 2);
  }
}

// A thread's place on a watch goes with the watch: a later watch, which the
// allocator often puts where the gone one was, gets a place of its own and
// its waits are woken.
TEST(Watch, AWatchMadeWhereAGoneOneWasWakesItsWaits) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto [sender, receiver] = make_watch<int>(0);
    WatchReceiver<int> copy = receiver;
    auto waker = std::make_shared<CountingWaker>();
    auto source = copy.changed_source();
    source.arm(waker);
    sender.send(round + 1);
    EXPECT_EQ(waker->wakes.load(), 1);
    EXPECT_TRUE(source.try_take());
  }
}

// Changes made in place from several threads at once must each take effect
// whole (no change lost), and a borrow must never see a value half changed.
TEST(Watch, ChangesFromManyThreadsAreNeitherLostNorSeenHalfMade) {
  using Value = std::array<std::uint64_t, 16>;
  auto [sender, receiver] = make_watch(Value{});
  constexpr int kWriters = 4;
  constexpr int kChanges = 20000;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, receiver = receiver] {
      while (writing.load()) {
        const Value seen = receiver.borrow();
        for (std::uint64_t entry : seen) {
          if (entry != seen[0]) torn.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, sender = sender]() mutable {
      for (int i = 0; i < kChanges; ++i) {
        (void)sender.send_if_modified([](Value& value) {
          for (auto& entry : value) ++entry;
          return true;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  const Value last = sender.borrow();
  for (std::uint64_t entry : last) EXPECT_EQ(entry, std::uint64_t{kWriters} * kChanges);
  EXPECT_TRUE(receiver.has_changed().value());
}

}  // namespace
}  // namespace brellix::runtime
