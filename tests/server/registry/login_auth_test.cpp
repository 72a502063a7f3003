#include "registry/login_auth.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "registry/login_reads.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"
#include "testkit/wait.h"

namespace brellix::registry {
namespace {

using runtime::Awaitable;

struct GatedStore : LoginStore {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> throw_up{false};
  std::optional<StoredAccount> account;
  LoginPasswordAnswer password = LoginPasswordAnswer::Mismatch;

  StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view) override {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Real time on purpose: work that lasts (1 ms) is what lets lookups
    // overlap, and their most at once is what is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    if (throw_up) throw std::runtime_error("boom");
    if (fail) return std::unexpected(StoreFailure{"secret store detail"});
    return account;
  }
  StoreResult<bool> is_friend_account(const AccountId&) override { return false; }
  StoreResult<bool> is_account_enabled(const AccountId&) override { return true; }
  StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view, std::string_view, std::uint64_t) override {
    return std::optional<BanRow>();
  }
  StoreResult<ReissueAnswer> complete_password_reissue(const AccountId&, std::string_view, std::int64_t) override {
    return ReissueAnswer::NonePending;
  }
  StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId&, std::string_view) override {
    return password;
  }
};

struct Fixture {
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 2, .blocking = {}}};
  std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
  std::shared_ptr<LoginAuth> auth =
      LoginAuth::create({.store = store, .pool = &scheduler.blocking_pool(), .processors = 8, .store_gate_permits = 8})
          .value();

  template <typename T>
  T run(Awaitable<T> task) {
    auto result = scheduler.block_on(std::move(task));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
};

TEST(LoginAuth, GateSizesFollowTheProcessorCount) {
  struct Case {
    std::uint64_t processors, password_gate;
  };
  for (auto c : {Case{1, 1}, Case{3, 1}, Case{4, 2}, Case{7, 3}, Case{9, 4}, Case{16, 4}}) {
    EXPECT_EQ(password_gate_size_for(c.processors), c.password_gate) << c.processors;
  }
  runtime::BlockingPool pool;
  auto auth = LoginAuth::create({.store = nullptr, .pool = &pool, .processors = 16, .store_gate_permits = 0}).value();
  EXPECT_EQ(auth->password_gate().available_permits(), 4u);
  EXPECT_EQ(auth->store_gate().available_permits(), 16u);
  EXPECT_EQ(describe(LoginAuthError::Storage), "login account storage failed");
  EXPECT_EQ(describe(LoginAuthError::VerifierUnavailable), "login password verifier is unavailable");
  EXPECT_EQ(describe(LoginAuthError::Abandoned), "login was abandoned before its turn");
}

TEST(LoginAuth, StoreFailuresBecomeStorageAndFailedCallsVerifierUnavailable) {
  Fixture f;
  f.store->account = StoredAccount{};
  EXPECT_TRUE(f.run(f.auth->is_registered_account_name("Alice")).value());
  f.store->fail = true;
  EXPECT_EQ(f.run(f.auth->run_account_lookup_blocking("Alice")).error(), LoginAuthError::Storage);
  f.store->fail = false;
  f.store->throw_up = true;
  EXPECT_EQ(f.run(f.auth->run_account_lookup_blocking("Alice")).error(), LoginAuthError::VerifierUnavailable);
  EXPECT_EQ(f.auth->store_gate().available_permits(), 8u);
  f.auth->password_gate().close();
  f.store->throw_up = false;
  EXPECT_EQ(f.run(f.auth->run_account_lookup_blocking("Alice")).error(), LoginAuthError::VerifierUnavailable);
}

TEST(LoginAuth, TwoHundredLookupsRunAtMostEightStoreCallsAtOnce) {
  Fixture f;
  auto burst = [](std::shared_ptr<LoginAuth> auth) -> Awaitable<int> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 200; ++i) {
      auto one = [](std::shared_ptr<LoginAuth> a, std::shared_ptr<std::atomic<int>> counter) -> Awaitable<void> {
        auto found = co_await a->run_account_lookup_blocking("user");
        if (found) ++*counter;
      };
      tasks.spawn(one(auth, done));
    }
    co_await tasks.join();
    co_return done->load();
  };
  EXPECT_EQ(f.run(burst(f.auth)), 200);
  EXPECT_LE(f.store->most.load(), 8);
  EXPECT_EQ(f.auth->store_gate().available_permits(), 8u);
}

// A quick call that finds every store permit taken waits for one and then
// runs on its own worker, like one that found a permit free: sent to the
// pool, it would hold its permit across the trip there and back, and under
// a steady load of logins every later call would find the permits so held
// and take the trip too.
TEST(LoginAuth, AQuickCallWithNoPermitFreeWaitsForOneAndRunsOnItsOwnWorker) {
  // One worker: the quick call reaches its wait before the permit is given back.
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  auto auth = LoginAuth::create({.store = std::make_shared<GatedStore>(), .pool = &scheduler.blocking_pool(),
                                 .processors = 2, .store_gate_permits = 2})
                  .value();
  auto scenario = [](std::shared_ptr<LoginAuth> auth) -> Awaitable<int> {
    std::vector<runtime::SemaphorePermit> held;
    while (auto permit = auth->store_gate().try_acquire()) held.push_back(std::move(*permit));
    auto outcome = std::make_shared<std::atomic<int>>(0);  // 1: ran on its worker, 2: elsewhere, 3: failed
    auto quick = [](std::shared_ptr<LoginAuth> auth, std::shared_ptr<std::atomic<int>> outcome) -> Awaitable<void> {
      auto call = []() -> StoreResult<std::thread::id> { return std::this_thread::get_id(); };
      auto ran_on = co_await auth->run_quick_store_call(call);
      outcome->store(!ran_on ? 3 : *ran_on == std::this_thread::get_id() ? 1 : 2);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::TaskSet tasks(executor);
    tasks.spawn(quick(auth, outcome));
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_EQ(outcome->load(), 0) << "ran with every permit taken";
    held.pop_back();
    co_await tasks.join();
    co_return outcome->load();
  };
  auto outcome = scheduler.block_on(scenario(auth));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 1);
  EXPECT_EQ(auth->store_gate().available_permits(), 2u);
}

// A permit given back while a quick call waits is free for the next quick
// call at once: handed to the waiter, it would sit idle until the waiter's
// turn, and under a steady stream of logins every later call would queue
// behind such grants. The waiter still gets its turn.
TEST(LoginAuth, AQuickCallsWaitKeepsNoReturnedPermitFromTheNextQuickCall) {
  // One worker: the waiter cannot take its turn before the scenario yields.
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  auto auth = LoginAuth::create({.store = std::make_shared<GatedStore>(), .pool = &scheduler.blocking_pool(),
                                 .processors = 2, .store_gate_permits = 2})
                  .value();
  auto scenario = [](std::shared_ptr<LoginAuth> auth) -> Awaitable<std::vector<int>> {
    std::vector<runtime::SemaphorePermit> held;
    while (auto permit = auth->store_gate().try_acquire()) held.push_back(std::move(*permit));
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](std::shared_ptr<LoginAuth> auth, std::shared_ptr<std::vector<int>> order) -> Awaitable<void> {
      auto call = [order]() -> StoreResult<int> {
        order->push_back(1);
        return 1;
      };
      (void)co_await auth->run_quick_store_call(call);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::TaskSet tasks(executor);
    tasks.spawn(waiter(auth, order));
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    held.pop_back();
    auto next = [order]() -> StoreResult<int> {
      order->push_back(2);
      return 2;
    };
    auto at_once = auth->try_quick_store_call(next, {});
    EXPECT_TRUE(at_once.has_value()) << "the returned permit was kept for the waiter";
    co_await tasks.join();
    co_return *order;
  };
  auto order = scheduler.block_on(scenario(auth));
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (std::vector<int>{2, 1}));
  EXPECT_EQ(auth->store_gate().available_permits(), 2u);
}

// An unregistered login whose account and bans were read with its access
// rules is decided from those reads at once, on the caller's thread, even
// while every store permit is taken; a preread of another login, and a
// closed gate, still go the store call's way.
TEST(LoginAuth, AnUnregisteredCheckFromItsOwnReadsWaitsForNoStorePermit) {
  // One worker: the check and the observer take their turns in order.
  runtime::Scheduler scheduler{runtime::Scheduler::Options{.worker_threads = 1, .blocking = {}}};
  auto store = std::make_shared<GatedStore>();
  auto auth = LoginAuth::create({.store = store, .pool = &scheduler.blocking_pool(), .processors = 2,
                                 .store_gate_permits = 2})
                  .value();
  auto request_for = [&](std::string_view read_address, bool banned) {
    MatchingBans bans;
    if (banned) {
      BanRow ban;
      ban.reason = "flood";
      bans.rows.push_back(MatchingBans::Row{0, ban});
    }
    LoginCheckRequest request;
    request.username = "guest";
    request.username_key = "guest";
    request.display_address = "192.0.2.7";
    request.login_time = std::chrono::system_clock::now();
    request.database = std::make_shared<PrereadLoginStore>(store, "guest", "guest", std::string(read_address),
                                                           std::nullopt, std::move(bans));
    return request;
  };
  struct Case {
    std::string_view read_address;
    bool banned;
    bool decided_at_once;
    std::size_t outcome;  // the outcome's index once decided
  };
  const Case cases[] = {
      {"192.0.2.7", false, true, LoginCheckOutcome(login_outcome::UnregisteredAccepted{}).index()},
      {"192.0.2.7", true, true, LoginCheckOutcome(login_outcome::Banned{}).index()},
      // Read for another address: the store answers, once a permit is free.
      {"192.0.2.8", true, false, LoginCheckOutcome(login_outcome::UnregisteredAccepted{}).index()},
  };
  for (const auto& c : cases) {
    auto observe = [&](LoginCheckRequest request) -> Awaitable<std::pair<bool, std::size_t>> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto first = auth->store_gate().try_acquire();
      auto second = auth->store_gate().try_acquire();
      auto decided = std::make_shared<std::optional<LoginAuthResult<LoginCheckOutcome>>>();
      runtime::TaskSet tasks(executor);
      auto check = [](std::shared_ptr<LoginAuth> a, LoginCheckRequest r,
                      std::shared_ptr<std::optional<LoginAuthResult<LoginCheckOutcome>>> out) -> Awaitable<void> {
        out->emplace(co_await a->check_unregistered_login(std::move(r)));
      };
      tasks.spawn(check(auth, std::move(request), decided));
      for (int turn = 0; turn < 4; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      const bool at_once = decided->has_value();
      first->release();
      second->release();
      co_await tasks.join();
      co_return std::pair{at_once, decided->value().value().index()};
    };
    auto [at_once, outcome] = scheduler.block_on(observe(request_for(c.read_address, c.banned))).value();
    EXPECT_EQ(at_once, c.decided_at_once) << c.read_address << " banned=" << c.banned;
    EXPECT_EQ(outcome, c.outcome) << c.read_address << " banned=" << c.banned;
  }
  EXPECT_EQ(auth->store_gate().available_permits(), 2u);
  auth->password_gate().close();
  auto closed = scheduler.block_on(auth->check_unregistered_login(request_for("192.0.2.7", false))).value();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), LoginAuthError::VerifierUnavailable);
}

TEST(LoginAuth, VerifyingAPasswordPassesOnlyAStoredPasswordThatMatches) {
  Fixture f;
  EXPECT_FALSE(f.run(f.auth->verify_account_password("nobody", "x")).value());
  f.store->account = StoredAccount{};
  f.store->password = LoginPasswordAnswer::Unset;
  EXPECT_FALSE(f.run(f.auth->verify_account_password("alice", "x")).value());
  f.store->password = LoginPasswordAnswer::Verified;
  EXPECT_TRUE(f.run(f.auth->verify_account_password("alice", "x")).value());
  f.store->password = LoginPasswordAnswer::Mismatch;
  EXPECT_FALSE(f.run(f.auth->verify_account_password("alice", "x")).value());
  f.store->fail = true;
  EXPECT_EQ(f.run(f.auth->verify_account_password("alice", "x")).error(), LoginAuthError::Storage);
}

// The ghost reclaim's check: only the account the name still belongs to,
// and only a password that verifies.
TEST(LoginAuth, AReclaimPassesOnlyAVerifiedPasswordOfTheSameAccount) {
  Fixture f;
  AccountId mine{};
  mine[15] = 1;
  AccountId other{};
  other[15] = 2;
  auto check = [&](AccountId account) {
    return f.run(f.auth->check_reclaim_password("alice", account, make_secret("x"))).value();
  };
  EXPECT_FALSE(check(mine));  // no account under the name any more
  f.store->account = StoredAccount{};
  f.store->account->id = mine;
  struct Case {
    LoginPasswordAnswer stored;
    bool passes;
  };
  for (auto c : {Case{LoginPasswordAnswer::Verified, true}, Case{LoginPasswordAnswer::Unset, false},
                 Case{LoginPasswordAnswer::Mismatch, false}}) {
    f.store->password = c.stored;
    EXPECT_EQ(check(mine), c.passes) << static_cast<int>(c.stored);
  }
  f.store->password = LoginPasswordAnswer::Verified;
  EXPECT_FALSE(check(other));
  f.store->fail = true;
  EXPECT_EQ(f.run(f.auth->check_reclaim_password("alice", mine, make_secret("x"))).error(),
            LoginAuthError::Storage);
}

Awaitable<void> verify_nobody(std::shared_ptr<LoginAuth> auth) {
  (void)co_await auth->verify_account_password("nobody", "pw");
}

// Password work dropped while it waits for the gate takes no permit with it,
// and the gate's permits all come back once their holders let go.
TEST(PasswordWork, CancelledWhileWaitingForTheGateItKeepsNoPermit) {
  Fixture f;
  std::vector<runtime::SemaphorePermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(f.auth->password_gate().try_acquire().value());
  auto scenario = [](std::shared_ptr<LoginAuth> auth, runtime::Scheduler* scheduler) -> Awaitable<void> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 2; ++i) tasks.spawn(verify_nobody(auth));
    // Let both reach the gate. Real time on the scheduler's clock on purpose:
    // nothing shows a waiter at the gate, and a blocking wait would hold a
    // thread they run on (20 ms).
    co_await runtime::sleep_for(scheduler->clock(), std::chrono::milliseconds(20));
  };  // the set's destruction cancels both
  ASSERT_TRUE(f.scheduler.block_on(scenario(f.auth, &f.scheduler)).has_value());
  held.clear();
  (void)brellix::testing::wait_until([&] { return f.auth->password_gate().available_permits() == 4; },
                                     std::chrono::seconds(2));
  EXPECT_EQ(f.auth->password_gate().available_permits(), 4u);
  // The gate still serves later work.
  EXPECT_FALSE(f.run(f.auth->verify_account_password("nobody", "x")).value());
  EXPECT_EQ(f.auth->password_gate().available_permits(), 4u);
}

}  // namespace
}  // namespace brellix::registry
