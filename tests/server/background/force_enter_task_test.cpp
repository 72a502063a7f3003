// The force-enter task of a login: it waits for the session's queue to
// reach its barrier under the settling deadline, ends the settling on every
// path (a passed deadline, a session that ends, the task dropped while it
// waits), and the spawner's stop ends what still runs. A login's task runs on
// the worker that spawned it, not on the first one.
#include "background/force_enter_tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "background_fixture.h"
#include "features/channels/force_enter.h"
#include "registry/session_registry.h"
#include "testkit/wait.h"

namespace brellix::background {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTest;

// A task's runtime, in the block the task keeps.
std::unique_ptr<const features::CommandRuntime> boxed(features::CommandRuntime runtime) {
  return std::make_unique<const features::CommandRuntime>(std::move(runtime));
}

class ForceEnterTaskTest : public BackgroundTest {
 protected:
  void settle_after(std::uint64_t seconds) {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->share_settle_secs = seconds;
  }
  // The login's part: the session's deadline in the table, a join held.
  void start_settling(const registry::SessionKey& key) {
    auto runtime = delivered(builder());
    (void)features::start_force_enter_deadline(runtime, state_, key, clock_.now());
    ASSERT_FALSE(features::defer_while_force_enter(state_, key, {"#held"}));
    ASSERT_TRUE(features::is_session_in_force_enter_set(state_, key));
  }
  ForceEnterTaskParts parts() { return ForceEnterTaskParts{&clock_, features::ChannelEntryServices{std::nullopt, nullptr, state_}, nullptr}; }
  std::shared_ptr<const ForceEnterTaskParts> shared_parts() { return std::make_shared<const ForceEnterTaskParts>(parts()); }
  // The first item the task queues for the terminal, waited for in real
  // time (the task runs on the scheduler's threads); none after 3 s.
  std::optional<registry::OutboundItem> next_outbound(testing::RuntimeTerminal& terminal) {
    std::optional<registry::OutboundItem> item;
    (void)::brellix::testing::wait_until(
        [&] {
          if (auto taken = terminal.outbound.try_receive()) item = std::move(*taken);
          return item.has_value();
        },
        3s, 10ms);
    return item;
  }
  bool settling(const registry::SessionKey& key) {
    return features::is_session_in_force_enter_set(state_, key) ||
           features::take_force_enter_deferred(state_, key).size() > 0;
  }

  features::ForceEnterState state_;
};

TEST_F(ForceEnterTaskTest, APassedDeadlineIsReportedAndEndsTheSettling) {
  settle_after(0);
  auto alice = log_in("alice", 1);
  start_settling(alice.key);
  ::testing::internal::CaptureStderr();
  run(force_enter_login_task(shared_parts(), boxed(delivered(builder())), alice.key, alice.open));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout\n");
  EXPECT_FALSE(settling(alice.key));
}

TEST_F(ForceEnterTaskTest, TheSettlingEndsWhenTheQueueReachesTheBarrier) {
  settle_after(10);
  auto alice = log_in("alice", 1);
  start_settling(alice.key);
  runtime::TaskSet tasks(scheduler_.executor());
  tasks.spawn(force_enter_login_task(shared_parts(), boxed(delivered(builder())), alice.key, alice.open));
  std::optional<registry::OutboundItem> barrier = next_outbound(alice);
  ASSERT_TRUE(barrier);
  auto* reached = std::get_if<registry::BarrierItem>(&*barrier);
  ASSERT_NE(reached, nullptr);
  EXPECT_TRUE(features::is_session_in_force_enter_set(state_, alice.key));
  ASSERT_TRUE(reached->reply);
  (void)reached->reply->send(std::monostate{});
  ASSERT_TRUE(scheduler_.block_on(tasks.join()));
  EXPECT_FALSE(settling(alice.key));
}

TEST_F(ForceEnterTaskTest, ATaskDroppedWhileItWaitsStillEndsTheSettling) {
  settle_after(10);
  auto alice = log_in("alice", 1);
  auto bob = log_in("bob", 1);
  start_settling(alice.key);
  start_settling(bob.key);
  ForceEnterTaskSpawner spawner(scheduler_.executor(), parts());
  auto runtime = delivered(builder());
  spawner.spawn_force_enter_login_task(boxed(runtime), alice.key, {}, alice.open);
  spawner.spawn_force_enter_login_task(boxed(runtime), bob.key, {}, bob.open);
  // Both wait at their barriers (nobody drains the queues).
  ASSERT_TRUE(clock_.wait_for_timers(2, 5s));
  EXPECT_TRUE(features::is_session_in_force_enter_set(state_, alice.key));
  ASSERT_TRUE(scheduler_.block_on(spawner.stop()));
  EXPECT_FALSE(settling(alice.key));
  EXPECT_FALSE(settling(bob.key));
  // A login after the stop starts no task and leaves no settling behind.
  auto carol = log_in("carol", 1);
  start_settling(carol.key);
  spawner.spawn_force_enter_login_task(boxed(runtime), carol.key, {}, carol.open);
  EXPECT_FALSE(settling(carol.key));
}

TEST_F(ForceEnterTaskTest, ASpawnWithoutARuntimeEndsTheSettlingAtOnce) {
  settle_after(10);
  auto alice = log_in("alice", 1);
  start_settling(alice.key);
  ForceEnterTaskSpawner spawner(scheduler_.executor(), parts());
  spawner.spawn_force_enter_login_task(nullptr, alice.key, {}, alice.open);
  EXPECT_FALSE(settling(alice.key));
  EXPECT_FALSE(features::is_session_in_force_enter_set(state_, alice.key));
  ASSERT_TRUE(scheduler_.block_on(spawner.stop()));
}

TEST_F(ForceEnterTaskTest, ALoginsTaskRunsOnTheWorkerThatSpawnedIt) {
  // A worker other than the first, which runs the spawner's own executor.
  std::optional<boost::asio::any_io_executor> worker;
  auto ring = scheduler_.workers();
  for (std::size_t i = 0; i <= ring->size() && !worker; ++i) {
    auto next = ring->next();
    if (next != scheduler_.executor()) worker = next;
  }
  if (!worker) GTEST_SKIP() << "one worker only";
  settle_after(10);
  auto alice = log_in("alice", 1);
  start_settling(alice.key);
  ForceEnterTaskSpawner spawner(scheduler_.executor(), parts());
  auto runtime = delivered(builder());
  // The first worker is held until the barrier has come: a task queued
  // there would not reach it in time.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(scheduler_.executor(), [released] { (void)released.wait_for(5s); });
  boost::asio::post(*worker, [&] { spawner.spawn_force_enter_login_task(boxed(runtime), alice.key, {}, alice.open); });
  std::optional<registry::OutboundItem> barrier = next_outbound(alice);
  release.set_value();
  ASSERT_TRUE(barrier);
  EXPECT_NE(std::get_if<registry::BarrierItem>(&*barrier), nullptr);
  EXPECT_TRUE(features::is_session_in_force_enter_set(state_, alice.key));
  // The stop still reaches a task on another worker and ends its settling.
  ASSERT_TRUE(scheduler_.block_on(spawner.stop()));
  EXPECT_FALSE(settling(alice.key));
}

TEST_F(ForceEnterTaskTest, AMovedDeadlineIsReadAgain) {
  settle_after(10);
  auto alice = log_in("alice", 1);
  start_settling(alice.key);
  runtime::TaskSet tasks(scheduler_.executor());
  tasks.spawn(force_enter_login_task(shared_parts(), boxed(delivered(builder())), alice.key, alice.open));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  // Share activity moves the deadline 10 s on from t=5.
  clock_.advance(5s);
  features::defer_force_enter_deadline(delivered(builder()), state_, alice.key, clock_.now());
  clock_.advance(5s);
  // The first wait ran out; the task waits again for the moved deadline.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return !features::is_session_in_force_enter_set(state_, alice.key); }));
  ::testing::internal::CaptureStderr();
  clock_.advance(5s);
  ASSERT_TRUE(scheduler_.block_on(tasks.join()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout\n");
  EXPECT_FALSE(settling(alice.key));
}

// The waits of the settle end on what ends them, each without the other:
// a full queue that never frees a slot ends at the deadline, a queue whose
// reader is gone and a barrier dropped unanswered end at once (no timeout
// line, the deadline never reached).
TEST_F(ForceEnterTaskTest, EachSettleWaitEndsOnItsOwnEnd) {
  enum class Setup { QueueFullPastTheDeadline, ReaderGone, BarrierDropped };
  struct Case {
    Setup setup;
    std::string_view stderr_text;
  };
  const Case cases[] = {
      {Setup::QueueFullPastTheDeadline, "BRELLIX_FORCE_ENTER_DEGRADED share-settle-timeout\n"},
      {Setup::ReaderGone, ""},
      {Setup::BarrierDropped, ""},
  };
  settle_after(10);
  int at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(at);
    // One outbound slot: 64 bytes of budget.
    auto alice = log_in("alice" + std::to_string(at++), 1, 0, protocol::Encoding::Cp932, 64);
    start_settling(alice.key);
    auto snapshot = registry_->snapshot_session(alice.key);
    ASSERT_TRUE(snapshot && *snapshot);
    if (c.setup == Setup::QueueFullPastTheDeadline) {
      auto slot = registry::try_reserve_outbound((*snapshot)->egress);
      ASSERT_TRUE(slot);
      (void)registry::push_outbound((*snapshot)->egress, registry::FramesItem{}, registry::OutboundClass::Notice,
                                    std::move(*slot));
    }
    if (c.setup == Setup::ReaderGone) {
      auto gone = std::move(alice.outbound);
    }
    runtime::TaskSet tasks(scheduler_.executor());
    ::testing::internal::CaptureStderr();
    tasks.spawn(force_enter_login_task(shared_parts(), boxed(delivered(builder())), alice.key, alice.open));
    if (c.setup == Setup::QueueFullPastTheDeadline) {
      // The task waits for a slot with the deadline armed; the slot never
      // comes.
      ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
      EXPECT_TRUE(features::is_session_in_force_enter_set(state_, alice.key));
      clock_.advance(10s);
    }
    if (c.setup == Setup::BarrierDropped) {
      std::optional<registry::OutboundItem> barrier = next_outbound(alice);
      ASSERT_TRUE(barrier);
      ASSERT_NE(std::get_if<registry::BarrierItem>(&*barrier), nullptr);
      barrier.reset();  // the session drops the barrier without answering it
    }
    ASSERT_TRUE(scheduler_.block_on(tasks.join()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_FALSE(settling(alice.key));
  }
}

}  // namespace
}  // namespace brellix::background
