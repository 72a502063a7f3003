#include "listener/command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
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

class CommandDispatchTest : public ::testing::Test {
 protected:
  runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 4;
    return o;
  }

  void make(std::size_t slots) { dispatch_ = std::make_shared<DirectCommandDispatch>(executor_, slots); }

  // Each command on a worker of its own choosing, as sessions spread over them.
  void submit(SessionCommandKind kind, std::uint16_t id) {
    ASSERT_TRUE(dispatch_->submit(command(kind, id), workers_->next()));
  }

  // Closes the dispatch from a helper thread; ready once every command ended.
  std::future<std::expected<void, runtime::RunError>> close() {
    return std::async(std::launch::async, [this] { return scheduler_.block_on(dispatch_->close_and_drain()); });
  }

  void drain() {
    auto closing = close();
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(closing.get());
  }

  runtime::Scheduler scheduler_{options()};
  std::shared_ptr<runtime::ExecutorRing> workers_ = scheduler_.workers();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::shared_ptr<DirectCommandDispatch> dispatch_;
};

TEST_F(CommandDispatchTest, OneHandlerSlotSerialisesSlotCommandsWhileControlAndShareTrafficRunAtOnce) {
  executor_->hold(1);
  executor_->hold(2);
  executor_->hold(211);
  make(1);
  submit(SessionCommandKind::WhichServer, 1);  // takes the only slot
  ASSERT_TRUE(executor_->wait_started(1));
  submit(SessionCommandKind::WhichServer, 2);     // waits for the slot
  submit(SessionCommandKind::ChangePassword, 3);  // control set: at once
  submit(SessionCommandKind::ShareMessage, 100);  // share set: at once
  submit(SessionCommandKind::RefusedConnection, 4);
  ASSERT_TRUE(executor_->wait_started(3));
  ASSERT_TRUE(executor_->wait_started(100));
  ASSERT_TRUE(executor_->wait_started(4));
  submit(SessionCommandKind::ShareMessage, 211);  // a browse: waits for the slot, behind 2
  EXPECT_TRUE(brellix::testing::stays_false([&] { return executor_->has_started(2) || executor_->has_started(211); }));

  executor_->release(1);
  ASSERT_TRUE(executor_->wait_started(2));
  EXPECT_FALSE(executor_->has_started(211));
  executor_->release(2);
  ASSERT_TRUE(executor_->wait_started(211));
  executor_->release(211);
  drain();
  EXPECT_EQ(executor_->finished().size(), 6u);
  EXPECT_EQ(executor_->with_slot(), (std::vector<std::uint16_t>{1, 2, 211})) << "only the slot set carries a slot";
}

// A command that waits for account work gives its slot back meanwhile: with
// one slot the next command runs, and the first goes on once the slot is
// free again.
TEST_F(CommandDispatchTest, ACommandWaitingForAccountWorkLetsTheNextOneRun) {
  executor_->hold_off_slot(1);
  executor_->hold(2);
  make(1);
  submit(SessionCommandKind::ClientAnnouncement, 1);
  ASSERT_TRUE(executor_->wait_started(1));
  submit(SessionCommandKind::WhichServer, 2);
  ASSERT_TRUE(executor_->wait_started(2)) << "the slot was not given back";

  // The first takes a slot again only once the second has left it.
  executor_->release(1);
  EXPECT_TRUE(brellix::testing::stays_false([&] { return !executor_->finished().empty(); }));
  executor_->release(2);
  submit(SessionCommandKind::WhichServer, 3);
  drain();
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{2, 1, 3}));
}

// A search that does not finish holds a search slot, never a handler slot:
// the other commands go on, and the next search waits for the first.
TEST_F(CommandDispatchTest, AStuckSearchHoldsNoHandlerSlot) {
  executor_->hold(200);
  make(1);
  submit(SessionCommandKind::ShareMessage, 200);
  ASSERT_TRUE(executor_->wait_started(200));
  submit(SessionCommandKind::WhichServer, 1);
  submit(SessionCommandKind::WhichServer, 2);
  submit(SessionCommandKind::ShareMessage, 200);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 2; }));
  EXPECT_EQ(std::ranges::count(executor_->finished(), 1), 1);
  EXPECT_EQ(std::ranges::count(executor_->finished(), 2), 1);
  EXPECT_EQ(std::ranges::count(executor_->started(), 200), 1) << "the second search waits for the first";

  executor_->release(200);
  drain();
  EXPECT_EQ(std::ranges::count(executor_->finished(), 200), 2);
}

// Closing waits for every command still running, those waiting for a slot
// included, and refuses later ones.
TEST_F(CommandDispatchTest, ClosingWaitsForRunningCommandsAndRefusesLaterOnes) {
  executor_->hold(7);
  executor_->hold(200);
  make(1);
  submit(SessionCommandKind::KillUser, 7);
  submit(SessionCommandKind::ShareMessage, 200);
  ASSERT_TRUE(executor_->wait_started(7));
  ASSERT_TRUE(executor_->wait_started(200));
  submit(SessionCommandKind::WhichServer, 8);  // waits for 7's slot
  auto closing = close();
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(dispatch_->submit(command(SessionCommandKind::WhichServer, 9), workers_->next()));
  executor_->release(200);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 1; }));
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  executor_->release(7);
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{200, 7, 8}));
  EXPECT_FALSE(executor_->has_started(9));
}

TEST_F(CommandDispatchTest, ClosingWithNothingRunningEndsAtOnce) {
  make(2);
  drain();
  EXPECT_FALSE(dispatch_->submit(command(SessionCommandKind::WhichServer, 1), workers_->next()));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::ranges::sort(lines);
  return lines;
}

// Whatever a command throws is logged and goes no further, whether the
// command found a free slot, waited for one, or needs none; its slot goes
// back.
TEST_F(CommandDispatchTest, ACommandThatThrowsIsContained) {
  executor_->throw_for(SessionCommandKind::KillUser);
  executor_->throw_for(SessionCommandKind::SetUserLevel);
  executor_->hold(1);
  make(1);
  ::testing::internal::CaptureStderr();
  submit(SessionCommandKind::KillUser, 2);  // a free slot
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 1; }));
  submit(SessionCommandKind::WhichServer, 1);
  ASSERT_TRUE(executor_->wait_started(1));
  submit(SessionCommandKind::KillUser, 3);      // waits for the slot
  submit(SessionCommandKind::SetUserLevel, 4);  // control set
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 2; }));
  executor_->release(1);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 4; }));
  submit(SessionCommandKind::WhichServer, 5);
  drain();
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"BRELLIX_LISTENER_COMMAND_FAILED kind=KillUser error=executor failed",
                                      "BRELLIX_LISTENER_COMMAND_FAILED kind=KillUser error=executor failed",
                                      "BRELLIX_LISTENER_COMMAND_FAILED kind=SetUserLevel error=executor failed"}));
  EXPECT_EQ(executor_->finished().size(), 5u);
}

}  // namespace
}  // namespace brellix::listener
