// Login authentication: the account-store work of the session side, run on
// the blocking pool under two gates: `store_gate` (one permit per logical
// processor) for plain store calls, `password_gate` (1 to 4 permits) for
// password work. Every failure reaches the caller as one of two values:
// Storage (any store error; its text is never passed on) or
// VerifierUnavailable (a closed gate, a blocking call that failed or was
// dropped by the pool's stop).
//
// One shared `LoginAuth` per running service; operations may be awaited
// from any number of tasks at once. A permit travels with its blocking call
// and is released on the blocking thread when the call ends, also when the
// awaiting task has gone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/accounts/activity.h"
#include "persistence/accounts/registration.h"
#include "registry/account_password_pace.h"
#include "registry/duplicate_notice_gate.h"
#include "registry/login_check.h"
#include "registry/peer_address.h"
#include "runtime/scheduler.h"
#include "runtime/semaphore.h"

namespace brellix::persistence {
class MailSender;
}

namespace brellix::registry {

enum class LoginAuthError : std::uint8_t { Storage, VerifierUnavailable, Abandoned };

// "login account storage failed", "login password verifier is unavailable",
// "login was abandoned before its turn".
std::string_view describe(LoginAuthError error);

// Whether the login that queued a piece of work still wants its answer (its
// session is still there and its deadline has not passed). Asked on the
// awaiting task once the gate's permit is taken, before the blocking call
// is handed to the pool: a login that ended while it queued costs no store
// or password work and gives its permit back at once (Abandoned). Empty:
// always wanted.
using StillWanted = std::function<bool()>;

// A gate larger than the semaphore's maximum: the requested count and that maximum.
struct GateSizeError {
  std::uint64_t requested = 0;
  std::uint64_t maximum = 0;
};

// 1 below 2 processors, half of them from 2 to 7, 4 from 8 on.
std::uint64_t password_gate_size_for(std::uint64_t processors);

template <typename T>
using LoginAuthResult = std::expected<T, LoginAuthError>;

// The failure of a password change: the account is not registered, the
// store refused the password, or anything else (the verifier included).
enum class PasswordChangeError : std::uint8_t { AccountNotFound, InvalidPassword, Unavailable };

struct PasswordReissueRequest {
  std::string target_name;
  std::string requester_name;
  UserLevel requester_level = 0;
  bool english = false;  // the reply language
  std::int64_t now = 0;
};

// Gives a permit back when the blocking call ends, however it ends.
struct PermitRelease {
  runtime::SemaphorePermit& permit;
  ~PermitRelease() { permit.release(); }
};

// The client-software login counts not yet stored. Logins add to them
// without waiting; one job on the blocking pool stores all that gathered
// meanwhile in one transaction, so that a burst of logins costs one write.
// Lock: `mutex_` guards `pending_` and `flush_queued_`; `store_mutex_`
// (taken first) orders the stores.
class ClientSoftwareTally {
 public:
  // Counts one login; true when no store job was queued yet (the caller
  // queues one).
  bool add(std::string_view software);
  // Takes the counts gathered, in first-seen order; the next `add` asks
  // for a job again.
  std::vector<std::pair<std::string, std::uint64_t>> take();
  // Held from a `take` until its counts are stored, so that a listing
  // waits for a store job that took counts before it.
  std::unique_lock<std::mutex> hold_store() { return std::unique_lock(store_mutex_); }

 private:
  std::mutex store_mutex_;  // taken before `mutex_`
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint64_t>> pending_;
  bool flush_queued_ = false;
};

class LoginAuth {
 public:
  // Stores the client-software counts still gathered.
  ~LoginAuth();

  struct Options {
    std::shared_ptr<LoginStore> store;
    runtime::BlockingPool* pool = nullptr;
    std::uint64_t processors = 0;        // 0: the process's available processors
    std::uint64_t store_gate_permits = 0;  // 0: one per processor
    // Null: the login check's audit records go nowhere.
    std::shared_ptr<LoginAuditSink> operation_log = nullptr;
    // Null: no imported account logs in with its old server's password.
    std::shared_ptr<CompatibilityLogin> compatibility_login = nullptr;
    // The main database of the plain account operations and of registration
    // and password changes, on connections of their own. Null: they fail
    // with Storage.
    std::shared_ptr<const persistence::MainDatabase> database = nullptr;
    // The transport of a password reissue's mail. Null, or no database: a
    // reissue answers 4 (no usable mail settings).
    std::shared_ptr<persistence::MailSender> recovery_mail = nullptr;
  };

  static std::expected<std::shared_ptr<LoginAuth>, GateSizeError> create(Options options);

  std::uint64_t password_gate_size() const { return password_gate_size_; }
  runtime::Semaphore password_gate() const { return password_gate_; }
  runtime::Semaphore store_gate() const { return store_gate_; }
  const std::shared_ptr<LoginStore>& store() const { return store_; }
  const std::shared_ptr<RecentClientAddresses>& recent_addresses() const { return recent_addresses_; }
  // How often a user is told of logins tried with their name.
  DuplicateNoticeGate& duplicate_notices() const { return *duplicate_notices_; }
  AccountPasswordPace& password_pace() const { return *password_pace_; }

  // The plain frame: `call` (blocking, answering StoreResult<T>) runs on the
  // pool under a store permit.
  template <typename Call>
  auto run_store_call(Call call, StillWanted wanted = {})
      -> runtime::Awaitable<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>>;

  // The same for a call of a few indexed reads on a pooled connection: it
  // runs on the caller's own thread, saving the trip to the pool and back;
  // with no store permit free at once it waits for one first. (Sent to the
  // pool instead, it would hold its permit across the trip there and back:
  // under a steady load of such calls every permit is then soon held by a
  // call on its way, and every later call finds none and takes the trip too.)
  template <typename Call>
  auto run_quick_store_call(Call call, StillWanted wanted = {})
      -> runtime::Awaitable<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>>;
  // The first half of `run_quick_store_call` as a plain call: the answer
  // when a permit was free at once (and the caller is still wanted), else
  // nothing, with `call` not run; the caller then awaits
  // `run_quick_store_call(std::move(call), wanted)`. Saves the coroutine
  // frame of a call that never waits.
  template <typename Call>
  auto try_quick_store_call(Call& call, const StillWanted& wanted)
      -> std::optional<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>>;

  // Runs `work` (blocking, answering LoginAuthResult<R>) on the pool under a
  // password permit.
  template <typename Work>
  auto run_password_work(Work work, StillWanted wanted = {})
      -> runtime::Awaitable<std::invoke_result_t<Work&>>;

  // Plain operations.
  runtime::Awaitable<LoginAuthResult<std::optional<StoredAccount>>> run_account_lookup_blocking(std::string_view name,
                                                                                               StillWanted wanted = {});
  runtime::Awaitable<LoginAuthResult<bool>> is_registered_account_name(std::string_view name);
  runtime::Awaitable<LoginAuthResult<bool>> check_friend_account(AccountId account, StillWanted wanted = {});

  // The bans whose expiry has passed, deleted in one transaction.
  runtime::Awaitable<LoginAuthResult<std::vector<BanRow>>> remove_expired_bans(std::uint64_t now_unix,
                                                                             StillWanted wanted = {});

  // Plain operations over the main database.
  // Registered accounts below level 5.
  runtime::Awaitable<LoginAuthResult<std::uint64_t>> count_registered_accounts();
  // One login of the client software, stored with the other logins of its
  // burst (see ClientSoftwareTally); the login does not wait for it. A
  // failed store writes "BRELLIX_CLIENT_VERSION_STATS_DEGRADED persistence".
  void count_client_software_login(std::string software);
  // (display name, logins), fewest first, the logins not yet stored included.
  runtime::Awaitable<LoginAuthResult<std::vector<std::pair<std::string, std::uint64_t>>>> list_client_software_stats();
  runtime::Awaitable<LoginAuthResult<void>> record_ban_sync_attempt(std::array<std::uint8_t, 16> ban_id,
                                                                    std::string username, std::string address,
                                                                    std::int64_t attempt_time);
  runtime::Awaitable<LoginAuthResult<void>> record_account_last_address(AccountId account, std::int64_t time,
                                                                        PeerAddress address);
  runtime::Awaitable<LoginAuthResult<void>> store_account_state_bits(AccountId account, std::uint64_t state_bits,
                                                                     bool wallop_hidden);

  // Password operations, each under a password permit.
  // True only when the name has a registered account with a password and
  // the password verifies: no account, or an account without a password,
  // answers false.
  runtime::Awaitable<LoginAuthResult<bool>> verify_account_password(std::string_view name,
                                                                    std::string_view password);
  // The one password check of a ghost reclaim, for the ghost command and for
  // a login that takes a name over alike: true only when the name key still
  // belongs to `account` and the password verifies, also in the imported
  // server's credential form. An account without a password answers false:
  // nothing proves the claim.
  runtime::Awaitable<LoginAuthResult<bool>> check_reclaim_password(std::string name_key,
                                                                       AccountId account, SharedSecret password);
  // `set_by`: the name stored as the password's last setter.
  runtime::Awaitable<std::expected<void, PasswordChangeError>> change_account_password(AccountId account,
                                                                                       SharedSecret password,
                                                                                       std::string set_by);
  // The account store's reissue procedure (lookup, level, address, mail,
  // storing the reissue) on a blocking thread, over the recovery mail
  // transport; 4 at once without one. Its answer is the outcome byte, the
  // store's answer in its order: 0 sent and stored, 1 no such registered
  // account, 2 the account ranks above the requester, 3 no recovery address,
  // 4 mail settings missing or unusable, 5 not sent, 6 the temporary password
  // not hashed or stored. `english` is not read: the mail's language is the
  // one its transport was built with.
  runtime::Awaitable<LoginAuthResult<std::uint8_t>> send_password_reissue_mail(PasswordReissueRequest request);
  // Adds what the context holds (store, audit sink, compatibility login,
  // recent addresses) and runs the login decision.
  runtime::Awaitable<LoginAuthResult<LoginCheckOutcome>> check_registered_login(LoginCheckRequest request,
                                                                                StillWanted wanted = {});
  // The same decision for a name that was not registered and with no common
  // password when the caller looked: it takes a password permit only if
  // either has changed since, so that a check that verifies nothing never
  // waits behind password hashing.
  runtime::Awaitable<LoginAuthResult<LoginCheckOutcome>> check_unregistered_login(LoginCheckRequest request,
                                                                                  StillWanted wanted = {});
  // The part of `check_unregistered_login` that can run on the caller's
  // thread without waiting, as a plain call. Decided: the check's answer.
  // NeedsPassword: the first pass decided nothing; the check goes on under
  // the password gate, as `check_registered_login(std::move(request))`.
  // Elsewhere: nothing was judged; `check_unregistered_login` does it all.
  struct UnregisteredFirstPass {
    enum class Kind : std::uint8_t { Decided, NeedsPassword, Elsewhere };
    Kind kind = Kind::Elsewhere;
    std::optional<LoginAuthResult<LoginCheckOutcome>> decided;
  };
  UnregisteredFirstPass check_unregistered_login_here(LoginCheckRequest& request, const StillWanted& wanted);

 private:
  // What the context holds (store, audit sink, compatibility login, recent
  // addresses), added to a login check.
  void complete_login_check(LoginCheckRequest& request) const;
  // A store call's permit, once one is free: `VerifierUnavailable` when the
  // verifier is closed, `Abandoned` when the caller is no longer wanted by
  // then. A pool call waits its turn; a quick call (`quick`) waits for a
  // permit that is free when it looks, since the others hold theirs for a
  // moment only: granted in turn, permits would sit idle until each waiter's
  // turn came, and under a steady load every later quick call would queue.
  // kept alive by: the store call, which owns `wanted` and awaits this
  runtime::Awaitable<LoginAuthResult<runtime::SemaphorePermit>> store_permit(const StillWanted& wanted,
                                                                             bool quick = false);
  // Runs a quick call on this thread under `permit`, which it gives back.
  template <typename Call>
  static auto run_quick_here(Call& call, runtime::SemaphorePermit& permit)
      -> LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>;

  LoginAuth(Options options, std::uint64_t password_gate_size, runtime::Semaphore password_gate,
            runtime::Semaphore store_gate);

  std::shared_ptr<LoginStore> store_;
  runtime::BlockingPool* pool_;
  std::uint64_t password_gate_size_;
  runtime::Semaphore password_gate_;
  runtime::Semaphore store_gate_;
  std::shared_ptr<RecentClientAddresses> recent_addresses_ = std::make_shared<RecentClientAddresses>();
  std::shared_ptr<DuplicateNoticeGate> duplicate_notices_ = std::make_shared<DuplicateNoticeGate>();
  std::shared_ptr<AccountPasswordPace> password_pace_ = std::make_shared<AccountPasswordPace>();
  std::shared_ptr<LoginAuditSink> operation_log_;
  std::shared_ptr<CompatibilityLogin> compatibility_login_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<persistence::MailSender> recovery_mail_;
  std::shared_ptr<ClientSoftwareTally> client_software_ = std::make_shared<ClientSoftwareTally>();
};

// Keeps a session's changed user mode with its account: the category bits
// (what the login reads back) and the Wallop preference, hidden while the
// WALLOP bit is set. Runs on the store gate; a failure is Storage.
runtime::Awaitable<LoginAuthResult<void>> store_user_mode(std::shared_ptr<LoginAuth> auth, AccountId account,
                                                          std::uint64_t user_mode);

template <typename Call>
auto LoginAuth::run_store_call(Call call, StillWanted wanted)
    -> runtime::Awaitable<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>> {
  using T = typename std::invoke_result_t<Call&>::value_type;
  using Result = LoginAuthResult<T>;
  auto acquired = co_await store_permit(wanted);
  if (!acquired) co_return Result(std::unexpect, acquired.error());
  auto job = [call = std::move(call), permit = std::move(*acquired)]() mutable {
    PermitRelease release{permit};  // also when the call throws, before its failure is answered
    return call();
  };
  auto finished = co_await runtime::run_blocking(*pool_, std::move(job));
  if (!finished) co_return Result(std::unexpect, LoginAuthError::VerifierUnavailable);
  if (!*finished) co_return Result(std::unexpect, LoginAuthError::Storage);
  if constexpr (std::is_void_v<T>) {
    co_return Result();
  } else {
    co_return std::move(**finished);
  }
}

template <typename Call>
auto LoginAuth::run_quick_store_call(Call call, StillWanted wanted)
    -> runtime::Awaitable<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>> {
  using Result = LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>;
  if (auto answer = try_quick_store_call(call, wanted)) co_return std::move(*answer);
  // As run_store_call up to its permit, then here rather than on the pool.
  auto acquired = co_await store_permit(wanted, true);
  if (!acquired) co_return Result(std::unexpect, acquired.error());
  co_return run_quick_here(call, *acquired);
}

template <typename Call>
auto LoginAuth::try_quick_store_call(Call& call, const StillWanted& wanted)
    -> std::optional<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>> {
  std::optional<LoginAuthResult<typename std::invoke_result_t<Call&>::value_type>> answer;
  if (!password_gate_.is_closed() && (!wanted || wanted())) {
    if (auto permit = store_gate_.try_acquire()) answer.emplace(run_quick_here(call, *permit));
  }
  return answer;
}

template <typename Call>
auto LoginAuth::run_quick_here(Call& call, runtime::SemaphorePermit& permit)
    -> LoginAuthResult<typename std::invoke_result_t<Call&>::value_type> {
  using T = typename std::invoke_result_t<Call&>::value_type;
  using Result = LoginAuthResult<T>;
  try {
    PermitRelease release{permit};
    auto result = call();
    if (!result) return Result(std::unexpect, LoginAuthError::Storage);
    if constexpr (std::is_void_v<T>) {
      return Result();
    } else {
      return Result(std::move(*result));
    }
  } catch (...) {
    // As a call that fails on the pool.
    return Result(std::unexpect, LoginAuthError::VerifierUnavailable);
  }
}

template <typename Work>
auto LoginAuth::run_password_work(Work work, StillWanted wanted)
    -> runtime::Awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  std::optional<Result> answer;
  auto acquired = co_await password_gate_.acquire();
  if (!acquired) {
    answer.emplace(std::unexpect, LoginAuthError::VerifierUnavailable);
  } else if (wanted && !wanted()) {
    answer.emplace(std::unexpect, LoginAuthError::Abandoned);
  } else {
    auto job = [work = std::move(work), permit = std::move(*acquired)]() mutable {
      PermitRelease release{permit};
      return work();
    };
    auto finished = co_await runtime::run_blocking(*pool_, std::move(job));
    if (finished) {
      answer.emplace(std::move(*finished));
    } else {
      answer.emplace(std::unexpect, LoginAuthError::VerifierUnavailable);
    }
  }
  co_return std::move(*answer);
}

}  // namespace brellix::registry
