#include "registry/login_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/task_set.h"
#include "runtime/timer.h"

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

TEST(LoginAuth, VerifyingAPasswordPassesOnlyAStoredPasswordThatMatches) {
  Fixture f;
  EXPECT_FALSE(f.run(f.auth->verify_account_password(nullptr, "nobody", "x")).value());
  f.store->account = StoredAccount{};
  f.store->password = LoginPasswordAnswer::Unset;
  EXPECT_FALSE(f.run(f.auth->verify_account_password(nullptr, "alice", "x")).value());
  f.store->password = LoginPasswordAnswer::Verified;
  EXPECT_TRUE(f.run(f.auth->verify_account_password(nullptr, "alice", "x")).value());
  f.store->password = LoginPasswordAnswer::Mismatch;
  EXPECT_FALSE(f.run(f.auth->verify_account_password(nullptr, "alice", "x")).value());
  f.store->fail = true;
  EXPECT_EQ(f.run(f.auth->verify_account_password(nullptr, "alice", "x")).error(), LoginAuthError::Storage);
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
    return f.run(f.auth->check_reclaim_password(nullptr, "alice", account, make_secret("x"))).value();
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
  EXPECT_EQ(f.run(f.auth->check_reclaim_password(nullptr, "alice", mine, make_secret("x"))).error(),
            LoginAuthError::Storage);
}

TEST(HandlerSlots, PasswordWorkGivesItsSlotBackWhileItWaitsForTheGate) {
  Fixture f;
  auto slots = runtime::Semaphore::create(2).value();
  // Hold every password permit, so password work waits.
  std::vector<runtime::SemaphorePermit> held;
  for (int i = 0; i < 4; ++i) held.push_back(f.auth->password_gate().try_acquire().value());

  auto scenario = [](std::shared_ptr<LoginAuth> auth, runtime::Semaphore slots,
                     std::vector<runtime::SemaphorePermit>* held) -> Awaitable<bool> {
    runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
    auto verified = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      // kept alive by: the caller, which owns the slot and awaits this call
      auto verify = [auth, verified](HandlerSlot& slot) -> Awaitable<void> {
        auto answer = co_await auth->verify_account_password(&slot, "nobody", "pw");
        // Answered (a name without an account is refused) with the slot back.
        if (answer && !*answer && slot.holds_slot()) ++*verified;
      };
      tasks.spawn(run_in_handler_slot(slots, std::move(verify)));
    }
    // Both verifications wait for the gate without a slot: a third command runs.
    // kept alive by: the caller, which owns the slot and awaits this call
    auto third = [](HandlerSlot& slot) -> Awaitable<bool> { co_return slot.holds_slot(); };
    bool third_ran = co_await run_in_handler_slot(slots, std::move(third));
    held->clear();
    co_await tasks.join();
    co_return third_ran && verified->load() == 2;
  };
  EXPECT_TRUE(f.run(scenario(f.auth, slots, &held)));
  EXPECT_EQ(slots.available_permits(), 2u);
  EXPECT_EQ(f.auth->password_gate().available_permits(), 4u);
}

TEST(HandlerSlots, CancelledPasswordWorkNeitherLosesNorDoublesAPermit) {
  Fixture f;
  auto slots = runtime::Semaphore::create(1).value();
  for (int round = 0; round < 2; ++round) {
    std::vector<runtime::SemaphorePermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(f.auth->password_gate().try_acquire().value());
    runtime::SemaphorePermit occupied;
    auto scenario = [&](int which) -> Awaitable<void> {
      {
        runtime::TaskSet tasks(co_await boost::asio::this_coro::executor);
        // kept alive by: the caller, which owns the slot and awaits this call
        auto verify = [auth = f.auth](HandlerSlot& slot) -> Awaitable<void> {
          (void)co_await auth->verify_account_password(&slot, "nobody", "pw");
        };
        tasks.spawn(run_in_handler_slot(slots, std::move(verify)));
        // Let the task give its slot back and wait for the gate.
        while (slots.available_permits() == 0) co_await runtime::sleep_for(f.scheduler.clock(), std::chrono::milliseconds(1));
        if (which == 1) {
          // Second round: the gate opens but the slot is taken, so the task
          // is cancelled while it waits to take a slot again.
          occupied = slots.try_acquire().value();
          held.clear();
          while (f.auth->password_gate().available_permits() != 4) co_await runtime::sleep_for(f.scheduler.clock(), std::chrono::milliseconds(1));
        }
      }  // the set's destruction cancels the task
      co_return;
    };
    ASSERT_TRUE(f.scheduler.block_on(scenario(round)).has_value());
    occupied.release();
    held.clear();
    // Give the cancelled task time to unwind.
    for (int i = 0; i < 400 && (slots.available_permits() != 1 || f.auth->password_gate().available_permits() != 4);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(slots.available_permits(), 1u) << round;
    EXPECT_EQ(f.auth->password_gate().available_permits(), 4u) << round;
  }
}

TEST(HandlerSlots, ATaskWithoutASlotTouchesNoSemaphore) {
  auto slots = runtime::Semaphore::create(1).value();
  EXPECT_FALSE(release_handler_slot(nullptr).has_value());
  HandlerSlot slot(slots, slots.try_acquire().value());
  auto released = slot.release();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(slots.available_permits(), 1u);
  EXPECT_FALSE(slot.release().has_value());  // nothing to give back twice
  slot.store(slots.try_acquire().value());
  slot.store(slots.try_acquire().value_or(runtime::SemaphorePermit()));
  EXPECT_EQ(slots.available_permits(), 1u);  // the first permit went back when replaced
}

}  // namespace
}  // namespace brellix::registry
