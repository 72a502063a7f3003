#include "links/link_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "link_table_fixture.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

using testing_support::message_of;
using State = LinkSessionState;

class LinkRuntimeTest : public ::testing::Test {
 protected:
  LinkRuntimeTest() {
    auto cell = std::make_shared<LinkTableCell>(scheduler_.clock(), 2048);
    runtime_ = std::make_shared<LinkRuntime>(7, cell);
    auto table = cell->blocking_lock();
    table->topology.direct_links = {"a:8888"};
    table->topology.routes = {{10, "a:8888"}, {11, "a:8888"}, {12, "a:8888"}};
    table->topology.link_routes["a:8888"] = 10;
    table->topology.endpoints["a:8888"] = {{11, "B.example:8888"}, {12, "b.example:9999"}};
    receiver_ = std::move(*register_link_session(*table, "a:8888", 1));
    table->find("a:8888")->set_state(State::Synchronized, false);
  }
  template <typename T>
  T run(runtime::Awaitable<T> task) {
    return scheduler_.block_on(std::move(task)).value();
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
  std::shared_ptr<LinkRuntime> runtime_;
  LinkOutboundReceiver receiver_ = runtime::make_unbounded_queue<features::LinkOutboundMessage>().second;
};

TEST_F(LinkRuntimeTest, RouteStepsTakeTheLockAndAnswerWithoutARuntime) {
  EXPECT_EQ(run(send_to_route_task(runtime_, 11, 1, message_of(8019, "line"))), 1);
  run(broadcast_wrapped_task(runtime_, message_of(200, "q")));
  auto first = receiver_.try_receive();
  auto second = receiver_.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->frame.view(), "11 7 8019 line");
  EXPECT_EQ(second->frame.view(), "200 7 q");

  EXPECT_EQ(run(send_to_route_task(nullptr, 11, 1, message_of(8019, "line"))), 0);
  run(broadcast_wrapped_task(nullptr, message_of(200, "q")));
  EXPECT_FALSE(receiver_.try_receive());
}

TEST_F(LinkRuntimeTest, SessionStateByName) {
  EXPECT_EQ(run(link_session_state(runtime_->table, "a:8888")), std::optional<std::uint8_t>(3));
  EXPECT_EQ(run(link_session_state(runtime_->table, "A:8888")), std::nullopt) << "names compare exactly";
  EXPECT_EQ(run(link_session_state(nullptr, "a:8888")), std::nullopt);
}

// Passes every request on to the test; the frame owns everything it uses.
runtime::Awaitable<void> echo_requests(LinkCleanupReceiver receiver, LinkCleanupSender seen) {
  while (auto request = co_await receiver.receive()) (void)seen.send(std::move(*request));
}

TEST_F(LinkRuntimeTest, OneCoordinatorAndOneRequestPerArmedGuard) {
  auto started = std::make_shared<std::atomic<int>>(0);
  auto [seen_tx, seen_rx] = runtime::make_unbounded_queue<LinkCleanupRequest>();
  runtime_->coordinator = [started, seen = seen_tx](LinkCleanupReceiver receiver, std::weak_ptr<LinkRuntime>) {
    ++*started;
    return echo_requests(std::move(receiver), seen);
  };
  // Before link supervision installs the body nothing starts and nothing is lost.
  auto unset = std::move(runtime_->coordinator);
  runtime_->coordinator = nullptr;
  spawn_link_cleanup_task(runtime_, scheduler_.executor());
  runtime_->coordinator = std::move(unset);
  std::thread other([&] { spawn_link_cleanup_task(runtime_, scheduler_.executor()); });
  spawn_link_cleanup_task(runtime_, scheduler_.executor());
  other.join();
  spawn_link_cleanup_task(runtime_, scheduler_.executor());

  { LinkCleanupGuard armed("a:8888", runtime_->cleanup_sender, 4, true); }
  {
    LinkCleanupGuard disarmed("b:8888", runtime_->cleanup_sender, 5);
    disarmed.disarm();
  }
  {
    LinkCleanupGuard later("c:8888", runtime_->cleanup_sender, 6);
  }
  auto first = seen_rx.blocking_receive();
  auto second = seen_rx.blocking_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "a:8888");
  EXPECT_TRUE(first->teardown);
  EXPECT_EQ(second->name, "c:8888");  // the disarmed guard sent nothing between them
  EXPECT_EQ(second->generation, 6u);
  EXPECT_FALSE(second->teardown);
  EXPECT_FALSE(seen_rx.try_receive());
  EXPECT_EQ(started->load(), 1);
}

// A busy record is locked once for the steps handed in while it waits: the
// first caller takes the lock and runs every step that came meanwhile, in
// their order, ahead of a task that asked for the lock itself after it.
TEST(AsyncCellTest, StepsHandedInWhileTheRecordIsHeldRunInOneHoldInTheirOrder) {
  using Cell = AsyncCell<std::vector<int>>;
  Cell cell;
  boost::asio::io_context context;
  std::vector<std::optional<int>> answers(6);
  const auto hand_in = [&](int i) {
    boost::asio::co_spawn(
        context,
        [&cell, &answers, i]() -> runtime::Awaitable<void> {
          auto step = [i](std::vector<int>& seen) {
            seen.push_back(i);
            return i * 10;
          };
          answers[i] = co_await cell.apply(std::move(step));
        },
        boost::asio::detached);
  };
  std::optional<Cell::Guard> held(cell.blocking_lock());
  for (int i = 0; i < 3; ++i) hand_in(i);
  context.poll();
  boost::asio::co_spawn(
      context,
      [&cell]() -> runtime::Awaitable<void> {
        auto guard = co_await cell.lock();
        guard->push_back(-1);
      },
      boost::asio::detached);
  context.poll();
  for (int i = 3; i < 6; ++i) hand_in(i);
  context.poll();
  EXPECT_TRUE(held.value()->empty()) << "no step runs while the record is held";
  held.reset();
  context.run();
  EXPECT_EQ(*cell.blocking_lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, -1}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i], std::optional<int>(i * 10)) << i;
}

// A task that waits for the lock to run the steps handed in may go first
// (its context goes): the steps it held never run, and the cell takes and
// runs the next step as if none had waited.
TEST(AsyncCellTest, TheCellRunsStepsAgainAfterTheTaskRunningThemWent) {
  using Cell = AsyncCell<std::vector<int>>;
  Cell cell;
  {
    std::optional<Cell::Guard> held(cell.blocking_lock());
    boost::asio::io_context context;
    boost::asio::co_spawn(
        context,
        [&cell]() -> runtime::Awaitable<void> {
          auto step = [](std::vector<int>& seen) {
            seen.push_back(1);
            return 1;
          };
          (void)co_await cell.apply(std::move(step));
        },
        boost::asio::detached);
    context.poll();
  }
  boost::asio::io_context later;
  std::optional<std::optional<int>> answer;
  boost::asio::co_spawn(
      later,
      [&cell, &answer]() -> runtime::Awaitable<void> {
        auto step = [](std::vector<int>& seen) {
          seen.push_back(2);
          return 2;
        };
        answer = co_await cell.apply(std::move(step));
      },
      boost::asio::detached);
  later.run_for(std::chrono::seconds(5));
  EXPECT_EQ(answer, std::optional<std::optional<int>>(2));
  EXPECT_EQ(*cell.blocking_lock(), std::vector<int>{2});
}

TEST(LinkCleanupGuardTest, AClosedCoordinatorQueueWritesTheDegradedLine) {
  auto [sender, receiver] = runtime::make_unbounded_queue<LinkCleanupRequest>();
  receiver.close();
  ::testing::internal::CaptureStderr();
  { LinkCleanupGuard guard("a", sender, 1); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_SERVER_LINK_CLEANUP_DEGRADED error_id=cleanup-coordinator-closed\n");
}

}  // namespace
}  // namespace brellix::links
