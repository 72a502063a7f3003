#include "runtime/select.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "run_task.h"
#include "socket_stream.h"
#include "runtime/fair_select.h"
#include "runtime/buffered_reader.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"
#include "testkit/take_source.h"
#include "testkit/wait.h"
#include "testkit/watched_source.h"
#include "testkit/manual_clock.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using brellix::testing::TakeSource;

// Several ready sources: the first listed wins and the losers keep what they
// had for the next wait.
TEST(BiasedSelect, FirstListedReadySourceWinsAndLosersKeepTheirItems) {
  Scheduler scheduler(testing::workers(2));
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(4);
  auto [reply_tx, reply_rx] = make_oneshot<std::string>();
  stop_tx.send(true);
  ASSERT_TRUE(queue_tx.try_send(1).has_value());
  ASSERT_TRUE(reply_tx.send("reply").has_value());

  // kept alive by: the caller, which owns the channel end and awaits this call
  auto task = [](WatchReceiver<bool>& stop, QueueReceiver<int>& queue,
                 // kept alive by: the caller, which owns the channel end and awaits this call
                 OneshotReceiver<std::string>& reply) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> order;
    bool replied = false;
    for (int turn = 0; turn < 3; ++turn) {
      order.push_back(co_await select(
          branch(stop.changed_source(), [](auto) { return std::optional<std::string>("stop"); }),
          branch_if(!replied, reply.source(), [&](auto r) {
            replied = true;
            return std::optional<std::string>(r ? *r : "reply gone");
          }),
          branch(queue.source(), [](auto item) {
            return std::optional<std::string>(item ? std::to_string(*item) : "closed");
          })));
    }
    co_return order;
  };
  auto future = testing::start_task(scheduler, task(stop_rx, queue_rx, reply_rx));
  EXPECT_EQ(testing::finish(future), (std::vector<std::string>{"stop", "reply", "1"}));
}

// A handler that answers "go on" restarts the wait from the first branch, so
// a higher branch that became ready meanwhile is seen before the next item.
TEST(BiasedSelect, GoOnRestartsFromTheFirstBranch) {
  Scheduler scheduler(testing::workers(2));
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_tx.try_send(int(i)).has_value());

  // kept alive by: the caller, which owns the channel end and awaits this call
  auto task = [](WatchSender<bool> stop_tx, WatchReceiver<bool>& stop,
                 // kept alive by: the caller, which owns the channel end and awaits this call
                 QueueReceiver<int>& queue) -> Awaitable<std::string> {
    std::string parked;
    co_return co_await select(
        branch(stop.changed_source(), [&](auto) { return std::optional<std::string>("stop after " + parked); }),
        branch(queue.source(), [&](auto item) -> std::optional<std::string> {
          parked += std::to_string(*item);
          if (*item == 0) stop_tx.send(true);  // becomes ready while handling
          return std::nullopt;
        }));
  };
  auto future = testing::start_task(scheduler, task(stop_tx, stop_rx, queue_rx));
  EXPECT_EQ(testing::finish(future), "stop after 0");
  EXPECT_EQ(queue_rx.try_receive().value(), 1);  // not consumed by the wait
}

// A branch that loses to a wake of a higher one keeps its place in line: a
// permit granted to a losing wait goes to the next waiter, none is lost.
TEST(BiasedSelect, LosingSemaphoreBranchReturnsItsGrant) {
  // One worker: the task that makes both branches ready can run only once the
  // select sleeps with both armed, so the permit is granted to the select's
  // waiter (a plain thread could act in the middle of a poll pass instead).
  Scheduler scheduler(testing::workers(1));
  auto semaphore = Semaphore::create(0).value();
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  auto [started_tx, started_rx] = make_oneshot<bool>();

  // kept alive by: the caller, which owns the channel end and awaits this call
  auto task = [](Semaphore semaphore, WatchReceiver<bool>& stop, OneshotSender<bool> started) -> Awaitable<std::string> {
    (void)started.send(true);
    co_return co_await select(
        branch(stop.changed_source(), [](auto) { return std::optional<std::string>("stop"); }),
        branch(semaphore.acquire_source(), [](auto) { return std::optional<std::string>("permit"); }));
  };
  auto future = testing::start_task(scheduler, task(semaphore, stop_rx, std::move(started_tx)));
  ASSERT_TRUE(started_rx.blocking_receive().has_value());
  // kept alive by: the caller, which owns the channel end and awaits this call
  auto make_ready = testing::start_task(scheduler, [](WatchSender<bool>& stop, Semaphore semaphore) -> Awaitable<void> {
    stop.send(true);
    semaphore.add_permits(1);
    co_return;
  }(stop_tx, semaphore));
  EXPECT_TRUE(testing::finish(make_ready));
  EXPECT_EQ(testing::finish(future), "stop");
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(BiasedSelect, DeadlineBranchFollowsTheManualClock) {
  Scheduler scheduler(testing::workers(2));
  brellix::testing::ManualClock clock;
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(1);
  // kept alive by: the scheduler or the test that owns the clock; the caller, which owns the channel end and awaits this call
  auto task = [](Clock& clock, QueueReceiver<int>& queue) -> Awaitable<std::string> {
    co_return co_await select(
        branch(deadline(clock, clock.now() + std::chrono::seconds(180)),
               [](auto) { return std::optional<std::string>("silence"); }),
        branch(queue.source(), [](auto) { return std::optional<std::string>("item"); }));
  };
  auto future = testing::start_task(scheduler, task(clock, queue_rx));
  ASSERT_TRUE(clock.wait_for_timers(1, testing::kHangLimit));
  clock.advance(std::chrono::seconds(179));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(testing::finish(future), "silence");
  EXPECT_EQ(clock.pending_timers(), 0u);
}

struct LoopbackPair {
  explicit LoopbackPair(asio::any_io_executor executor)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), client(executor), server(executor) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

// The most one take of the loopback test asks for.
constexpr std::size_t kLoopbackTake = 4;

// A socket read that completed while a higher branch won keeps its bytes:
// the next wait gets them without another read.
TEST(BiasedSelect, LosingSocketReadKeepsItsBytesOverLoopbackTcp) {
  Scheduler scheduler(testing::workers(2));
  LoopbackPair pair(scheduler.executor());
  brellix::testing::SocketStream stream(pair.server, brellix::testing::SocketStream::Form::Reads);
  BufferedReader reader(stream, 64, std::make_shared<BufferedReader::StateRoom>());
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(1);

  // A wait that the queue wins arms a read; the bytes then arrive while
  // nobody waits; the next wait finds both ready.
  // kept alive by: the connection task, which owns the socket and awaits this call; the caller, which owns the channel end and awaits this call
  auto first = testing::start_task(scheduler, [](BufferedReader& reader, QueueReceiver<int>& queue) -> Awaitable<std::string> {
    co_return co_await select(
        branch(queue.source(), [](auto item) { return std::optional<std::string>("item" + std::to_string(*item)); }),
        branch(TakeSource(reader, kLoopbackTake), [](TakenBytes) { return std::optional<std::string>("read"); }));
  }(reader, queue_rx));
  // The read is armed once the task sleeps; wait for it without sleeping.
  while (!reader.read_in_flight()) std::this_thread::yield();
  ASSERT_TRUE(queue_tx.try_send(7).has_value());
  EXPECT_EQ(testing::finish(first), "item7");

  // The read (of up to the 4 bytes the caller asked for) is still in flight;
  // the peer's bytes complete it with no waiter.
  asio::write(pair.client, asio::buffer(std::string("abcdef")));
  while (reader.retained() < 4) std::this_thread::yield();
  ASSERT_TRUE(queue_tx.try_send(8).has_value());

  // kept alive by: the connection task, which owns the socket and awaits this call; the caller, which owns the channel end and awaits this call
  auto second = testing::start_task(scheduler, [](BufferedReader& reader, QueueReceiver<int>& queue) -> Awaitable<std::string> {
    std::string seen;
    for (int turn = 0; turn < 3; ++turn) {
      seen += co_await select(
          branch(queue.source(), [](auto item) { return std::optional<std::string>("item" + std::to_string(*item) + ";"); }),
          branch(TakeSource(reader, kLoopbackTake), [](TakenBytes taken) {
            if (taken.error) return std::optional<std::string>("error;");
            return std::optional<std::string>(brellix::testing::text_of(taken) + ";");
          }));
    }
    co_return seen;
  }(reader, queue_rx));
  // The queue wins first (listed first); then the retained bytes, then the
  // rest from the socket: nothing lost, nothing reordered.
  EXPECT_EQ(testing::finish(second), "item8;abcd;ef;");

  pair.client.close();
  // kept alive by: the connection task, which owns the socket and awaits this call
  auto end = testing::start_task(scheduler, [](BufferedReader& reader) -> Awaitable<bool> {
    auto taken = co_await wait_for(TakeSource(reader, kLoopbackTake));
    co_return taken.error == asio::error::eof;
  }(reader));
  EXPECT_EQ(testing::finish(end), true);
  pair.server.close();
}

// A fair select over a source that is always ready and a queue that always
// holds an item: the queue is not starved, no item is lost, and each source
// still wins alone once the other is switched off.
TEST(FairSelect, AnAlwaysReadySourceDoesNotStarveAnother) {
  Scheduler scheduler(testing::workers(2));
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(512);
  constexpr int kTurns = 400;
  for (int i = 0; i < kTurns; ++i) ASSERT_TRUE(queue_tx.try_send(int(i)).has_value());

  struct Wins {
    int ready = 0;
    std::vector<int> items;
    int alone_ready = 0;
    int alone_queue = 0;
  };
  // kept alive by: the caller, which owns the channel end and awaits this call
  auto task = [](QueueReceiver<int>& queue) -> Awaitable<Wins> {
    Wins wins;
    for (int turn = 0; turn < kTurns; ++turn) {
      const int won = co_await select_fair(branch(ReadyNow{}, [](std::monostate) { return std::optional<int>(-1); }),
                                           branch(queue.source(), [](auto item) { return std::optional<int>(*item); }));
      if (won < 0) {
        ++wins.ready;
      } else {
        wins.items.push_back(won);
      }
    }
    for (int turn = 0; turn < 20; ++turn) {
      const int ready = co_await select_fair(
          branch(ReadyNow{}, [](std::monostate) { return std::optional<int>(-1); }),
          branch_if(false, queue.source(), [](auto item) { return std::optional<int>(*item); }));
      if (ready < 0) ++wins.alone_ready;
      const int queued = co_await select_fair(
          branch_if(false, ReadyNow{}, [](std::monostate) { return std::optional<int>(-1); }),
          branch(queue.source(), [](auto item) { return std::optional<int>(*item); }));
      if (queued >= 0) ++wins.alone_queue;
    }
    co_return wins;
  };
  auto future = testing::start_task(scheduler, task(queue_rx));
  auto wins = testing::finish(future);
  ASSERT_TRUE(wins);
  // Half each on average; a quarter is far outside chance.
  EXPECT_GT(wins->ready, kTurns / 4);
  EXPECT_GT(static_cast<int>(wins->items.size()), kTurns / 4);
  for (std::size_t i = 0; i < wins->items.size(); ++i) EXPECT_EQ(wins->items[i], static_cast<int>(i));
  EXPECT_EQ(wins->alone_ready, 20);
  EXPECT_EQ(wins->alone_queue, 20);
}

// A fair select with nothing ready sleeps until a source is woken, and a
// handler's "go on" keeps it waiting without losing the item it handled.
TEST(FairSelect, SleepsUntilWokenAndGoesOnPastAHeldItem) {
  Scheduler scheduler(testing::workers(2));
  auto [stop_tx, stop_rx] = make_watch<bool>(false);
  auto [queue_tx, queue_rx] = make_bounded_queue<int>(4);
  // Set once the select has armed the queue and found it empty: an item sent
  // after that reaches it only through the wake (one sent earlier would take
  // the path the ready-at-once cases cover).
  auto asleep = std::make_shared<std::atomic<bool>>(false);

  // kept alive by: the caller, which owns the channel end and awaits this call
  auto task = [](WatchReceiver<bool>& stop, QueueReceiver<int>& queue,
                 std::shared_ptr<std::atomic<bool>> asleep) -> Awaitable<std::string> {
    std::string held;
    co_return co_await select_fair(
        branch(stop.changed_source(), [&](auto) { return std::optional<std::string>("stop after " + held); }),
        branch(brellix::testing::WatchedSource(queue.source(), asleep), [&](auto item) -> std::optional<std::string> {
          held += std::to_string(*item);
          return std::nullopt;
        }));
  };
  auto future = testing::start_task(scheduler, task(stop_rx, queue_rx, asleep));
  ASSERT_TRUE(brellix::testing::wait_until([&] { return asleep->load(); }));
  ASSERT_TRUE(queue_tx.try_send(7).has_value());
  EXPECT_TRUE(brellix::testing::stays_false(
      [&] { return future.wait_for(std::chrono::milliseconds(0)) != std::future_status::timeout; }));
  stop_tx.send(true);
  EXPECT_EQ(testing::finish(future), "stop after 7");
}

}  // namespace
}  // namespace brellix::runtime
