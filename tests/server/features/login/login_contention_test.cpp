#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "login_fixture.h"
#include "persistence/accounts/passwords.h"
#include "registry/main_login_store.h"
#include "runtime/task_set.h"
#include "testkit/manual_clock.h"

namespace brellix::features {
namespace {

using session_command::CommandOutcome;
using session_command::SessionCommand;

// The account store with every call counted: `calls` all of them,
// `password_checks` the password verifications alone, `ban_purges` the
// expired-ban purges (a login runs one at most once a minute, so how many a
// test sees depends on what ran before it) and `lookups()` every other call.
class CountingLoginStore final : public registry::LoginStore {
 public:
  explicit CountingLoginStore(std::shared_ptr<registry::LoginStore> inner) : inner_(std::move(inner)) {}

  registry::StoreResult<std::optional<registry::StoredAccount>> find_registered_user_by_key(
      std::string_view key) override {
    ++calls;
    return inner_->find_registered_user_by_key(key);
  }
  registry::StoreResult<bool> is_friend_account(const registry::AccountId& account) override {
    ++calls;
    return inner_->is_friend_account(account);
  }
  registry::StoreResult<bool> is_account_enabled(const registry::AccountId& account) override {
    ++calls;
    return inner_->is_account_enabled(account);
  }
  registry::StoreResult<std::optional<registry::BanRow>> find_matching_ban(std::string_view username,
                                                                           std::string_view address,
                                                                           std::uint64_t now) override {
    ++calls;
    return inner_->find_matching_ban(username, address, now);
  }
  registry::StoreResult<registry::ReissueAnswer> complete_password_reissue(const registry::AccountId& account,
                                                                           std::string_view password,
                                                                           std::int64_t now) override {
    ++calls;
    return inner_->complete_password_reissue(account, password, now);
  }
  registry::StoreResult<registry::LoginPasswordAnswer> verify_login_password(const registry::AccountId& account,
                                                                            std::string_view password) override {
    ++calls;
    ++password_checks;
    return inner_->verify_login_password(account, password);
  }
  registry::StoreResult<std::vector<registry::BanRow>> delete_expired_bans(std::uint64_t now) override {
    ++calls;
    ++ban_purges;
    return inner_->delete_expired_bans(now);
  }

  int lookups() const { return calls.load() - ban_purges.load(); }

  std::atomic<int> calls{0};
  std::atomic<int> password_checks{0};
  std::atomic<int> ban_purges{0};

 private:
  std::shared_ptr<registry::LoginStore> inner_;
};

runtime::Awaitable<void> run_login(std::shared_ptr<session_command::CommandExecutor> executor, SessionCommand command,
                                   std::shared_ptr<std::atomic<int>> outcome) {
  auto run = executor->execute_session_command(std::move(command));
  auto end = co_await std::move(run);
  *outcome = static_cast<int>(end.outcome);
}

// Logins that meet other logins of the same name, or outlive their session,
// over the counted store; the login services read a manual clock, on which
// the logins' deadlines are set.
class LoginContentionTest : public testing::LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = std::make_shared<CountingLoginStore>(login_auth_->store());
    login_auth_ = make_login_auth(store_, database_);
    ASSERT_TRUE(login_auth_);
    login_clock_ = &*clock_;
    install_login_services(login_reach());
  }

  Pending pending_until(std::string_view payload, std::string_view peer, std::chrono::seconds left) {
    auto p = pending(payload, peer);
    p.command.login->deadline = clock_->now() + left;
    return p;
  }

  std::vector<runtime::SemaphorePermit> take_all(runtime::Semaphore gate) {
    std::vector<runtime::SemaphorePermit> permits;
    while (auto permit = gate.try_acquire()) permits.push_back(std::move(*permit));
    return permits;
  }

  // Runs the logins each in a task of its own; once `parked` holds, `act`
  // runs, then the logins run to their ends. Their outcomes, in order.
  std::vector<int> run_logins(std::vector<SessionCommand> commands, const std::function<bool()>& parked,
                              const std::function<void()>& act) {
    auto executor = login_executor();
    std::vector<std::shared_ptr<std::atomic<int>>> outcomes;
    for (std::size_t i = 0; i < commands.size(); ++i) outcomes.push_back(std::make_shared<std::atomic<int>>(-1));
    auto scenario = [&]() -> runtime::Awaitable<bool> {
      runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
      for (std::size_t i = 0; i < commands.size(); ++i) {
        tasks.spawn(run_login(executor, std::move(commands[i]), outcomes[i]));
      }
      bool reached = false;
      for (int i = 0; i < 5000 && !reached; ++i) {
        reached = parked();
        // Looks from inside the scheduler, on its own clock: a blocking wait
        // here would hold a thread the logins run on (5000 x 1 ms).
        if (!reached) co_await runtime::sleep_for(scheduler_.clock(), std::chrono::milliseconds(1));
      }
      act();
      co_await tasks.join();
      co_return reached;
    };
    EXPECT_TRUE(run(scenario())) << "the logins never reached the point the test waits for";
    std::vector<int> out;
    for (const auto& outcome : outcomes) out.push_back(outcome->load());
    return out;
  }

  std::shared_ptr<brellix::testing::ManualClock> clock_ = std::make_shared<brellix::testing::ManualClock>();
  std::shared_ptr<CountingLoginStore> store_;
};

// A login whose session is gone, or whose deadline has passed, by the time
// it is taken up or by the time the password gate lets it through, does no
// store or password work, sends no verdict and leaves the name free; the
// same login with its session still waiting runs through (so the counts
// really see the work).
TEST_F(LoginContentionTest, AnAbandonedLoginDoesNoStoreOrPasswordWork) {
  add_account("dave", 1, 4, "davepw12");
  enum class Where : std::uint8_t { Queued, AtThePasswordGate };
  enum class End : std::uint8_t { SessionGone, DeadlinePassed, Nothing };
  struct Case {
    std::string_view label;
    Where where;
    End end;
    int outcome;
    int lookups;  // store calls other than the ban purge
    int password_checks;
  };
  constexpr int kDropped = static_cast<int>(CommandOutcome::FailedWithoutReply);
  constexpr int kActivated = static_cast<int>(CommandOutcome::LoginActivated);
  // At the password gate the account and the friend lookups have run; the
  // check itself reads the account, the bans and the password.
  const Case cases[] = {
      {"gone before it is taken up", Where::Queued, End::SessionGone, kDropped, 0, 0},
      {"past its deadline before it is taken up", Where::Queued, End::DeadlinePassed, kDropped, 0, 0},
      {"gone at the password gate", Where::AtThePasswordGate, End::SessionGone, kDropped, 2, 0},
      {"past its deadline at the password gate", Where::AtThePasswordGate, End::DeadlinePassed, kDropped, 2, 0},
      // Last: it leaves a terminal behind.
      {"still awaited at the password gate", Where::AtThePasswordGate, End::Nothing, kActivated, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store_->calls = 0;
    store_->password_checks = 0;
    store_->ban_purges = 0;
    auto p = pending_until("dave davepw12 0 client 0", "192.0.2.70", std::chrono::seconds(30));
    std::optional<runtime::OneshotReceiver<session_command::LoginReply>> reply(std::move(p.reply));
    auto end = [&] {
      if (c.end == End::SessionGone) reply.reset();
      if (c.end == End::DeadlinePassed) clock_->advance(std::chrono::seconds(31));
    };
    int outcome = -1;
    if (c.where == Where::Queued) {
      end();
      outcome = static_cast<int>(run(login_executor()->execute_session_command(std::move(p.command))).outcome);
    } else {
      auto gate = take_all(login_auth_->password_gate());
      const auto store_permits = login_auth_->store_gate().available_permits();
      std::vector<SessionCommand> commands;
      commands.push_back(std::move(p.command));
      auto outcomes = run_logins(
          std::move(commands),
          [&] {
            return store_->lookups() == 2 && name_held("dave") &&
                   login_auth_->store_gate().available_permits() == store_permits;
          },
          [&] {
            end();
            gate.clear();
          });
      outcome = outcomes[0];
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.lookups >= 0) {
      EXPECT_EQ(store_->lookups(), c.lookups);
    }
    EXPECT_EQ(store_->password_checks.load(), c.password_checks);
    if (c.outcome == kDropped) {
      // Nothing was sent, and the login is on record as abandoned.
      if (reply) {
        EXPECT_EQ(reply->try_receive().error(), runtime::OneshotError::SenderDropped);
      }
      EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"disconnected_during_login"});
      EXPECT_FALSE(name_held("dave"));
      EXPECT_EQ(terminals(), 0u);
    } else {
      ASSERT_TRUE(reply);
      auto verdict = reply->try_receive();
      ASSERT_TRUE(verdict);
      auto* accepted = std::get_if<session_command::LoginAccepted>(&*verdict);
      ASSERT_NE(accepted, nullptr);
      // The session is given the value its channel-list requests carry.
      EXPECT_TRUE(accepted->channel_list.has_value());
    }
  }
}

// A login with a wrong password that holds the name while its check waits
// neither refuses nor displaces the owner's login: the owner is activated,
// the guess still gets its own wrong-password verdict.
TEST_F(LoginContentionTest, AWrongPasswordInFlightDoesNotKeepTheOwnerOut) {
  add_account("alice", 1, 1, "rightpw1");
  auto gate = take_all(login_auth_->password_gate());
  auto guess = pending_until("alice wrongpw 0 client 0", "192.0.2.60", std::chrono::seconds(30));
  auto owner = pending_until("alice rightpw1 0 client 0", "192.0.2.61", std::chrono::seconds(30));
  std::vector<SessionCommand> commands;
  commands.push_back(std::move(guess.command));
  commands.push_back(std::move(owner.command));
  const auto store_permits = login_auth_->store_gate().available_permits();
  // Both wait at the password gate once each has made its two lookups.
  auto outcomes = run_logins(
      std::move(commands),
      [&] {
        return store_->lookups() == 4 && name_held("alice") &&
               login_auth_->store_gate().available_permits() == store_permits;
      },
      [&] { gate.clear(); });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], static_cast<int>(session_command::RegisteredLoginRejection::WrongPassword));
  EXPECT_EQ(outcomes[1], static_cast<int>(CommandOutcome::LoginActivated));
  auto refused = guess.reply.try_receive();
  ASSERT_TRUE(refused);
  auto* notice = std::get_if<session_command::LoginRejectedWithNotice>(&*refused);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(testing::split_frames({notice->frame}), (testing::Frames{{0, "Invalid user name or password"}}));
  auto accepted = owner.reply.try_receive();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(std::holds_alternative<session_command::LoginAccepted>(*accepted));
  EXPECT_EQ(rejected_reasons(1), std::vector<std::string>{"wrong_password"});
  EXPECT_EQ(terminals(), 1u);
}

// While password hashing holds every password permit, a login that verifies
// no password (an unregistered name, no common password) is still decided
// and activated; with a common password set, the same login waits at the
// gate after its account lookup and is activated once a permit is free.
TEST_F(LoginContentionTest, OnlyALoginThatVerifiesAPasswordWaitsForAPasswordPermit) {
  const std::string common = persistence::hash_password("letmein1").value();
  const auto store_permits = login_auth_->store_gate().available_permits();
  auto waiting_at_the_gate = [&](std::string_view name) {
    return store_->lookups() == 1 && name_held(name) &&
           login_auth_->store_gate().available_permits() == store_permits;
  };

  // No password to verify: decided with the gate still full.
  {
    auto gate = take_all(login_auth_->password_gate());
    store_->calls = 0;
    store_->ban_purges = 0;
    auto p = pending_until("erin anything 0 client 0", "192.0.2.80", std::chrono::seconds(30));
    std::vector<SessionCommand> commands;
    commands.push_back(std::move(p.command));
    auto outcomes = run_logins(std::move(commands), [&] { return terminals() == 1u; }, [&] { gate.clear(); });
    EXPECT_EQ(outcomes, std::vector<int>{static_cast<int>(CommandOutcome::LoginActivated)});
    EXPECT_EQ(store_->password_checks.load(), 0);
  }

  // A common password to verify: held at the gate, nothing decided yet (the
  // first login has ended with its session).
  {
    snapshot_.common_password = common;
    auto gate = take_all(login_auth_->password_gate());
    store_->calls = 0;
    store_->ban_purges = 0;
    auto p = pending_until("fred letmein1 0 client 0", "192.0.2.81", std::chrono::seconds(30));
    std::vector<SessionCommand> commands;
    commands.push_back(std::move(p.command));
    std::uint64_t online_at_the_gate = 0;
    auto outcomes = run_logins(std::move(commands), [&] { return waiting_at_the_gate("fred"); },
                               [&] {
                                 online_at_the_gate = terminals();
                                 gate.clear();
                               });
    EXPECT_EQ(online_at_the_gate, 0u);
    EXPECT_EQ(outcomes, std::vector<int>{static_cast<int>(CommandOutcome::LoginActivated)});
    EXPECT_EQ(terminals(), 1u);
  }
}

}  // namespace
}  // namespace brellix::features
