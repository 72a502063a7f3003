#include "listener/event_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_executor.h"
#include "runtime/scheduler.h"
#include "testkit/wait.h"

namespace brellix::listener {
namespace {

using session_command::SessionCommand;
using session_command::SessionCommandKind;
using testing::FakeExecutor;

SessionCommand command(SessionCommandKind kind, std::uint16_t message_type) {
  SessionCommand c;
  c.kind = kind;
  c.message.message_type = message_type;
  return c;
}

TEST(CommandRouting, KindsGoToTheirSets) {
  struct Case {
    SessionCommandKind kind;
    std::uint16_t message_type;
    CommandSet expected;
  };
  const Case cases[] = {
      {SessionCommandKind::RefusedConnection, 0, CommandSet::Inline},
      {SessionCommandKind::RegisteredLogin, 0, CommandSet::Control},
      {SessionCommandKind::PasswordCheck, 0, CommandSet::Control},
      {SessionCommandKind::ChangePassword, 0, CommandSet::Control},
      {SessionCommandKind::AlterPassword, 0, CommandSet::Control},
      {SessionCommandKind::SetUserLevel, 0, CommandSet::Control},
      {SessionCommandKind::RegisterUser, 0, CommandSet::Control},
      {SessionCommandKind::Ghost, 0, CommandSet::Control},
      {SessionCommandKind::ShareMessage, 100, CommandSet::Share},
      {SessionCommandKind::ShareMessage, 102, CommandSet::Share},
      {SessionCommandKind::ShareMessage, 110, CommandSet::Share},
      {SessionCommandKind::ShareMessage, 870, CommandSet::Share},
      {SessionCommandKind::ShareMessage, 10300, CommandSet::Share},
      {SessionCommandKind::ShareMessage, 200, CommandSet::Search},
      {SessionCommandKind::ShareMessage, 211, CommandSet::Slot},
      {SessionCommandKind::NicknameCheck, 0, CommandSet::Slot},
      {SessionCommandKind::KillUser, 0, CommandSet::Slot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_command(command(c.kind, c.message_type)), c.expected)
        << session_command::kind_name(c.kind) << " " << c.message_type;
  }
}

TEST(CommandRouting, HandlerSlotsFollowTheProcessorCount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [processors, slots] : cases) EXPECT_EQ(handler_slot_count(processors), slots) << processors;
}

class EventLoopTest : public ::testing::Test {
 protected:
  runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 4;
    return o;
  }

  // Starts the loop on a helper thread; the test thread feeds the queue.
  std::future<std::expected<EventLoopEnd, runtime::RunError>> start(std::size_t slots) {
    auto [sender, receiver] = runtime::make_bounded_queue<SessionCommand>(16);
    sender_.emplace(std::move(sender));
    return std::async(std::launch::async, [this, slots, receiver = std::move(receiver)]() mutable {
      return scheduler_.block_on(run_listener_event_loop(executor_, std::move(receiver), slots));
    });
  }

  void send(SessionCommandKind kind, std::uint16_t id) { ASSERT_TRUE(sender_->try_send(command(kind, id))); }

  EventLoopEnd finish(std::future<std::expected<EventLoopEnd, runtime::RunError>>& future) {
    sender_.reset();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto end = future.get();
    EXPECT_TRUE(end);
    return end ? *end : EventLoopEnd::CommandTaskFailed;
  }

  runtime::Scheduler scheduler_{options()};
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::optional<runtime::BoundedSender<SessionCommand>> sender_;
};

TEST_F(EventLoopTest, OneHandlerSlotSerialisesSlotCommandsWhileControlAndShareTrafficRunAtOnce) {
  executor_->hold(1);
  executor_->hold(2);
  executor_->hold(211);
  auto loop = start(1);
  send(SessionCommandKind::WhichServer, 1);   // takes the only slot
  ASSERT_TRUE(executor_->wait_started(1));
  send(SessionCommandKind::WhichServer, 2);   // waits for the slot
  send(SessionCommandKind::ChangePassword, 3);  // control set: at once
  send(SessionCommandKind::ShareMessage, 100);  // share set: at once
  send(SessionCommandKind::ShareMessage, 211);  // a browse: waits for the slot
  ASSERT_TRUE(executor_->wait_started(3));
  ASSERT_TRUE(executor_->wait_started(100));
  EXPECT_FALSE(executor_->has_started(2));
  EXPECT_FALSE(executor_->has_started(211));

  executor_->release(1);
  ASSERT_TRUE(executor_->wait_started(2));
  EXPECT_FALSE(executor_->has_started(211));
  executor_->release(2);
  ASSERT_TRUE(executor_->wait_started(211));
  executor_->release(211);
  EXPECT_EQ(finish(loop), EventLoopEnd::Drained);
  EXPECT_EQ(executor_->finished().size(), 5u);
}

// A command that waits for account work gives its slot back meanwhile: with
// one slot the next command runs, and the first goes on once the slot is
// free again. Only the handler-slot set carries a slot to give back.
TEST_F(EventLoopTest, ACommandWaitingForAccountWorkLetsTheNextOneRun) {
  executor_->hold_off_slot(1);
  executor_->hold(2);
  auto loop = start(1);
  send(SessionCommandKind::ClientAnnouncement, 1);
  ASSERT_TRUE(executor_->wait_started(1));
  send(SessionCommandKind::WhichServer, 2);
  ASSERT_TRUE(executor_->wait_started(2)) << "the slot was not given back";

  // The first takes a slot again only once the second has left it.
  executor_->release(1);
  EXPECT_TRUE(brellix::testing::stays_false([&] { return !executor_->finished().empty(); }));
  executor_->release(2);
  send(SessionCommandKind::ChangePassword, 3);
  EXPECT_EQ(finish(loop), EventLoopEnd::Drained);
  EXPECT_EQ(executor_->finished().size(), 3u);
  EXPECT_EQ(executor_->with_slot(), (std::vector<std::uint16_t>{1, 2})) << "a control command carries no slot";
}

// A search that does not finish holds a search slot, never a handler slot:
// the other commands go on, and the next search waits for the first.
TEST_F(EventLoopTest, AStuckSearchHoldsNoHandlerSlot) {
  executor_->hold(200);
  auto loop = start(1);
  send(SessionCommandKind::ShareMessage, 200);
  ASSERT_TRUE(executor_->wait_started(200));
  send(SessionCommandKind::WhichServer, 1);
  send(SessionCommandKind::WhichServer, 2);
  send(SessionCommandKind::ShareMessage, 200);
  ASSERT_TRUE(executor_->wait_started(2));
  for (int i = 0; i < 500 && executor_->finished().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(std::ranges::count(executor_->started(), 200), 1) << "the second search waits for the first";

  executor_->release(200);
  EXPECT_EQ(finish(loop), EventLoopEnd::Drained);
  EXPECT_EQ(std::ranges::count(executor_->finished(), 200), 2);
}

TEST_F(EventLoopTest, ClosingTheQueueWaitsForRunningCommands) {
  executor_->hold(7);
  auto loop = start(2);
  send(SessionCommandKind::KillUser, 7);
  ASSERT_TRUE(executor_->wait_started(7));
  sender_.reset();  // the queue closes with the last sender
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  executor_->release(7);
  EXPECT_EQ(finish(loop), EventLoopEnd::Drained);
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{7}));
}

TEST_F(EventLoopTest, ACommandThatThrowsIsContainedAndTheLoopGoesOn) {
  executor_->throw_for(SessionCommandKind::KillUser);
  auto loop = start(1);
  ::testing::internal::CaptureStderr();
  send(SessionCommandKind::KillUser, 1);
  send(SessionCommandKind::RefusedConnection, 2);  // inline
  send(SessionCommandKind::Ghost, 3);
  ASSERT_TRUE(executor_->wait_started(3));
  EXPECT_EQ(finish(loop), EventLoopEnd::Drained);
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, "BRELLIX_LISTENER_COMMAND_FAILED kind=KillUser error=executor failed\n");
  EXPECT_EQ(executor_->finished().size(), 3u);
}

// The sessions' direct path: commands start on the executor they are given,
// searches behind the search slots, and the event loop's end waits for every
// command submitted that way; once the loop closes the path, it refuses.
TEST_F(EventLoopTest, DirectCommandsRunAtOnceSearchesWaitForASlotAndTheEndWaitsForThemAll) {
  auto direct = std::make_shared<DirectCommandDispatch>(executor_, 1);
  auto [sender, receiver] = runtime::make_bounded_queue<SessionCommand>(16);
  sender_.emplace(std::move(sender));
  auto loop = std::async(std::launch::async, [this, direct, receiver = std::move(receiver)]() mutable {
    return scheduler_.block_on(run_listener_event_loop(executor_, std::move(receiver), 1, direct));
  });
  auto workers = scheduler_.workers();
  executor_->hold(200);
  executor_->hold(1);
  ASSERT_TRUE(direct->submit(command(SessionCommandKind::ShareMessage, 200), workers->next()));
  ASSERT_TRUE(executor_->wait_started(200));
  ASSERT_TRUE(direct->submit(command(SessionCommandKind::WhichServer, 1), workers->next()));
  ASSERT_TRUE(direct->submit(command(SessionCommandKind::WhichServer, 2), workers->next()));
  ASSERT_TRUE(direct->submit(command(SessionCommandKind::ShareMessage, 200), workers->next()));
  ASSERT_TRUE(executor_->wait_started(1));
  ASSERT_TRUE(executor_->wait_started(2));
  EXPECT_EQ(std::ranges::count(executor_->started(), 200), 1) << "the second search waits for the first";

  sender_.reset();  // the queue closes; commands 1 and both searches still run
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  executor_->release(200);
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  executor_->release(1);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto end = loop.get();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, EventLoopEnd::Drained);
  EXPECT_EQ(executor_->finished().size(), 4u);
  EXPECT_FALSE(direct->submit(command(SessionCommandKind::WhichServer, 3), workers->next()));
  EXPECT_FALSE(executor_->has_started(3));
}

// A throwing command on the direct path is contained like one of the queue's.
TEST_F(EventLoopTest, ADirectCommandThatThrowsIsContained) {
  executor_->throw_for(SessionCommandKind::KillUser);
  DirectCommandDispatch direct(executor_, 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(direct.submit(command(SessionCommandKind::KillUser, 1), scheduler_.executor()));
  ASSERT_TRUE(direct.submit(command(SessionCommandKind::Ghost, 2), scheduler_.executor()));
  auto drained = scheduler_.block_on(direct.close_and_drain());
  EXPECT_TRUE(drained);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_LISTENER_COMMAND_FAILED kind=KillUser error=executor failed\n");
  EXPECT_EQ(executor_->finished().size(), 2u);
}

}  // namespace
}  // namespace brellix::listener
