#include "session_command/command_dispatch.h"

#include <boost/asio/post.hpp>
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

TEST(CommandRouting, OnlySearchesTakeASearchSlot) {
  struct Case {
    SessionCommandKind kind;
    std::uint16_t message_type;
    bool expected;
  };
  const Case cases[] = {
      {SessionCommandKind::ClientMessage, 200, true},     {SessionCommandKind::ClientMessage, 100, false},
      {SessionCommandKind::ClientMessage, 211, false},    {SessionCommandKind::RegisteredLogin, 0, false},
      {SessionCommandKind::NicknameCheck, 0, false},     {SessionCommandKind::RefusedPayload, 200, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_command::takes_search_slot(command(c.kind, c.message_type)), c.expected)
        << session_command::kind_name(c.kind) << " " << c.message_type;
  }
}

TEST(CommandRouting, HandlerSlotsFollowTheProcessorCount) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [processors, slots] : cases) EXPECT_EQ(session_command::handler_slot_count(processors), slots) << processors;
}

class CommandDispatchTest : public ::testing::Test {
 protected:
  runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 4;
    return o;
  }

  void make(std::size_t slots) { dispatch_ = std::make_shared<session_command::CommandDispatch>(executor_, slots); }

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
  std::shared_ptr<session_command::CommandDispatch> dispatch_;
};

// With one search slot, a second search waits for the first while every
// other command starts at once, whichever set it belongs to; no command
// carries a handler slot.
TEST_F(CommandDispatchTest, OnlySearchesWaitForASlot) {
  executor_->hold(200);
  executor_->hold(1);
  executor_->hold(2);
  make(1);
  submit(SessionCommandKind::ClientMessage, 200);
  ASSERT_TRUE(executor_->wait_started(200));
  submit(SessionCommandKind::ClientMessage, 200);     // waits for the search slot
  submit(SessionCommandKind::ClientMessage, 1);        // the slot set: at once
  submit(SessionCommandKind::ClientMessage, 2);        // also at once, beside 1
  submit(SessionCommandKind::ClientMessage, 3);     // control set
  submit(SessionCommandKind::ClientMessage, 100);     // share set
  submit(SessionCommandKind::ClientMessage, 211);     // a browse
  submit(SessionCommandKind::RegisteredLogin, 4);    // a registered login
  for (std::uint16_t id : {1, 2, 3, 100, 211, 4}) ASSERT_TRUE(executor_->wait_started(id)) << id;
  EXPECT_TRUE(brellix::testing::stays_false([&] { return std::ranges::count(executor_->started(), 200) > 1; }));

  executor_->release(200);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return std::ranges::count(executor_->finished(), 200) == 2; }));
  executor_->release(1);
  executor_->release(2);
  drain();
  EXPECT_EQ(executor_->finished().size(), 8u);
}

// Closing waits for every command still running, a search waiting for its
// slot included, and refuses later ones.
TEST_F(CommandDispatchTest, ClosingWaitsForRunningCommandsAndRefusesLaterOnes) {
  executor_->hold(7);
  executor_->hold(200);
  make(1);
  submit(SessionCommandKind::ClientMessage, 7);
  submit(SessionCommandKind::ClientMessage, 200);
  ASSERT_TRUE(executor_->wait_started(7));
  ASSERT_TRUE(executor_->wait_started(200));
  submit(SessionCommandKind::ClientMessage, 200);  // waits for the first search's slot
  auto closing = close();
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(dispatch_->submit(command(SessionCommandKind::ClientMessage, 9), workers_->next()));
  executor_->release(7);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 1; }));
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  executor_->release(200);
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{7, 200, 200}));
  EXPECT_FALSE(executor_->has_started(9));
}

TEST_F(CommandDispatchTest, ClosingWithNothingRunningEndsAtOnce) {
  make(2);
  drain();
  EXPECT_FALSE(dispatch_->submit(command(SessionCommandKind::ClientMessage, 1), workers_->next()));
}

// A reader runs its commands in place on the listener's executor until the
// dispatch is closed; the close does not wait for them, since they end with
// their sessions, which the listener waits for first.
TEST_F(CommandDispatchTest, InPlaceCommandsRunOnTheExecutorUntilClosed) {
  executor_->hold(2);
  make(1);
  auto in_place = dispatch_->in_place_executor();
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, executor_.get());
  auto held = std::async(std::launch::async, [&] {
    return scheduler_.block_on((*in_place)->execute_session_command(command(SessionCommandKind::ClientMessage, 2)));
  });
  ASSERT_TRUE(executor_->wait_started(2));
  drain();
  EXPECT_FALSE(dispatch_->in_place_executor());
  executor_->release(2);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(held.get());
}

// A command that ends without waiting is answered within the turn of the
// worker that submitted it: a session waiting for its login's answer finds
// it at once, with no other job of that worker run in between.
TEST_F(CommandDispatchTest, ACommandThatNeedsNoWaitIsAnsweredWithinItsSubmittersTurn) {
  make(1);
  auto worker = workers_->next();
  std::promise<bool> answered;
  boost::asio::post(worker, [&] {
    auto [sender, receiver] = runtime::make_oneshot<session_command::CommandEnd>();
    const bool submitted = dispatch_->submit(command(SessionCommandKind::NicknameCheck, 5), worker, std::move(sender));
    answered.set_value(submitted && receiver.try_receive().has_value());
  });
  auto at_once = answered.get_future();
  ASSERT_EQ(at_once.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(at_once.get());
  drain();
  EXPECT_EQ(executor_->finished(), (std::vector<std::uint16_t>{5}));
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

// Whatever a submitted command throws is logged and goes no further, whether
// it ran as the executor's own task or behind a search slot; a search slot it
// held goes back. (A command run in place is contained by its reader.)
TEST_F(CommandDispatchTest, ACommandThatThrowsIsContained) {
  executor_->throw_for(1);
  executor_->throw_for(2);
  executor_->throw_for(200);
  make(1);
  ::testing::internal::CaptureStderr();
  submit(SessionCommandKind::ClientMessage, 1);
  submit(SessionCommandKind::ClientMessage, 2);
  submit(SessionCommandKind::ClientMessage, 200);
  submit(SessionCommandKind::ClientMessage, 200);  // runs once the first has failed
  submit(SessionCommandKind::ClientMessage, 3);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return executor_->finished().size() == 5; }));
  drain();
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=1 error=executor failed",
                                      "BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=2 error=executor failed",
                                      "BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=200 error=executor failed",
                                      "BRELLIX_LISTENER_COMMAND_FAILED kind=ClientMessage type=200 error=executor failed"}));
}

}  // namespace
}  // namespace brellix::listener
