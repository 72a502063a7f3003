#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "login_fixture.h"
#include "runtime/task_set.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;

runtime::Awaitable<void> run_login(std::shared_ptr<session_command::CommandExecutor> executor, SessionCommand command,
                                   std::shared_ptr<std::atomic<int>> outcome) {
  auto run = executor->execute_session_command(std::move(command));
  auto end = co_await std::move(run);
  *outcome = static_cast<int>(end.outcome);
}

// A login dropped while it waits at one of its awaits (its task is
// cancelled, as when the listener's task set goes away) leaves no
// reservation, terminal, share session or channel entry.
class LoginDropTest : public testing::LoginTest {
 protected:
  // Runs the login in a task of its own until `parked` holds, checks what
  // it holds there with `held`, then drops the task.
  void drop_when(testing::LoginTest::Pending p, const std::function<bool()>& parked,
                 const std::function<void()>& held) {
    auto executor = login_executor();
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    auto scenario = [&]() -> runtime::Awaitable<bool> {
      bool reached = false;
      {
        runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
        tasks.spawn(run_login(executor, std::move(p.command), outcome));
        for (int i = 0; i < 5000 && !reached; ++i) {
          reached = parked();
          // Looks from inside the scheduler, on its own clock: a blocking
          // wait here would hold a thread the login runs on (5000 x 1 ms).
          if (!reached) co_await runtime::sleep_for(scheduler_.clock(), std::chrono::milliseconds(1));
        }
        if (reached) held();
      }  // the set's destruction cancels the login
      co_return reached;
    };
    EXPECT_TRUE(run(scenario()));
    EXPECT_EQ(outcome->load(), -1) << "the login ran to its end instead of being dropped";
    // The cancelled login unwinds on the scheduler's threads.
    (void)brellix::testing::wait_until([&] { return left_nothing(); }, std::chrono::seconds(2),
                                       std::chrono::milliseconds(2));
  }

  bool left_nothing() {
    return terminals() == baseline_ && !name_held("dave") && channel_sessions() == channel_baseline_ &&
           login_services_->live_shares->load() == share_baseline_;
  }

  std::vector<runtime::SemaphorePermit> take_all(runtime::Semaphore gate) {
    std::vector<runtime::SemaphorePermit> permits;
    while (auto permit = gate.try_acquire()) permits.push_back(std::move(*permit));
    return permits;
  }

  std::uint64_t baseline_ = 0;
  std::size_t channel_baseline_ = 0;
  int share_baseline_ = 0;
};

TEST_F(LoginDropTest, DroppedWhileTheNameIsReserved) {
  // Parked at the authentication, whose password gate the test holds (a
  // registered name: only a password to verify waits there).
  add_account("dave", 1, 4, "davepw12");
  auto gate = take_all(login_auth_->password_gate());
  drop_when(
      pending("dave davepw12 0 client 0"), [&] { return name_held("dave"); }, [&] { EXPECT_EQ(terminals(), 0u); });
  EXPECT_TRUE(left_nothing());
}

TEST_F(LoginDropTest, DroppedAfterTheCommitWithSharesAndChannels) {
  add_account("dave", 1, 4, "davepw12");
  auto gate = take_all(login_auth_->password_gate());
  std::vector<runtime::SemaphorePermit> store;
  bool let_through = false;
  // The account lookups before the authentication go through the store gate
  // too: the gate is closed only once it has stayed idle a while after the
  // name was reserved, so the login is waiting at the authentication then.
  const auto store_permits = login_auth_->store_gate().available_permits();
  int idle_polls = 0;
  // First parked at the authentication; then the store gate is closed and
  // the authentication let through, so the login parks at the record of its
  // login time, after the commit.
  drop_when(
      pending("dave davepw12 0 client 0"),
      [&] {
        const bool store_idle = login_auth_->store_gate().available_permits() == store_permits;
        idle_polls = name_held("dave") && store_idle ? idle_polls + 1 : 0;
        if (!let_through && idle_polls >= 50) {
          store = take_all(login_auth_->store_gate());
          gate.clear();
          let_through = true;
        }
        return let_through && terminals() == 1 && channel_sessions() == 1;
      },
      [&] { EXPECT_EQ(login_services_->live_shares->load(), 1); });
  store.clear();
  EXPECT_TRUE(left_nothing());
}

TEST_F(LoginDropTest, DroppedWhileAStaleTerminalIsProbed) {
  add_account("alice", 1, 1, "rightpw1");
  snapshot_.multi_login_enabled = true;
  snapshot_.server_liveness_probe.reply_timeout_ms = 10000;
  auto first = log_in_with("alice rightpw1 0 client 0");
  ASSERT_EQ(first.outcome, CommandOutcome::LoginActivated);
  auto* old = std::get_if<session_command::LoginAccepted>(&*first.reply);
  ASSERT_NE(old, nullptr);
  registry_->mark_ping_answered(*old->session_key);
  baseline_ = terminals();
  channel_baseline_ = channel_sessions();
  share_baseline_ = login_services_->live_shares->load();
  auto entries = [&] {
    auto signals = registry_->list_user_close_signals("alice");
    return signals ? signals->size() : 0u;
  };
  // Parked once the old terminal has its probe (751 "server").
  auto probed = [&] {
    while (auto item = first.outbound->try_receive()) {
      if (auto* frames = std::get_if<registry::FramesItem>(&*item)) {
        for (const auto& frame : testing::split_frames(frames->frames)) {
          if (frame == testing::Frame{751, "server"}) return true;
        }
      }
    }
    return false;
  };
  drop_when(pending("alice rightpw1 0 client 0"), probed, [&] { EXPECT_EQ(entries(), 2u); });
  (void)brellix::testing::wait_until([&] { return entries() == 1; }, std::chrono::seconds(2),
                                     std::chrono::milliseconds(2));
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(left_nothing());
}

// Same-name logins at once: exactly one is activated, every other one is a
// duplicate, and one terminal is left.
TEST_F(LoginDropTest, ConcurrentLoginsOfOneNameActivateExactlyOne) {
  constexpr int kLogins = 8;
  auto executor = login_executor();
  std::vector<std::shared_ptr<std::atomic<int>>> outcomes;
  std::vector<testing::LoginTest::Pending> pendings;
  for (int i = 0; i < kLogins; ++i) {
    outcomes.push_back(std::make_shared<std::atomic<int>>(-1));
    pendings.push_back(pending("racer pw 0 client 0", "192.0.2." + std::to_string(60 + i)));
  }
  auto scenario = [&]() -> runtime::Awaitable<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < kLogins; ++i) tasks.spawn(run_login(executor, std::move(pendings[i].command), outcomes[i]));
    co_await tasks.join();
  };
  run(scenario());
  int activated = 0;
  int duplicates = 0;
  for (const auto& outcome : outcomes) {
    if (outcome->load() == static_cast<int>(CommandOutcome::LoginActivated)) ++activated;
    if (outcome->load() == 4) ++duplicates;
  }
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(duplicates, kLogins - 1);
  EXPECT_EQ(terminals(), 1u);
  EXPECT_EQ(channel_sessions(), 1u);
}

}  // namespace
}  // namespace brellix::features
