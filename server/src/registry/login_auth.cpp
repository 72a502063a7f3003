#include "registry/login_auth.h"

#include "registry/login_reads.h"

namespace brellix::registry {

std::string_view describe(LoginAuthError error) {
  switch (error) {
    case LoginAuthError::Storage:
      return "login account storage failed";
    case LoginAuthError::VerifierUnavailable:
      return "login password verifier is unavailable";
    case LoginAuthError::Abandoned:
      return "login was abandoned before its turn";
  }
  return "login password verifier is unavailable";
}

std::uint64_t password_gate_size_for(std::uint64_t processors) {
  if (processors < 2) return 1;
  if (processors < 8) return processors / 2;
  return 4;
}

LoginAuth::LoginAuth(Options options, std::uint64_t password_gate_size, runtime::Semaphore password_gate,
                     runtime::Semaphore store_gate)
    : store_(std::move(options.store)),
      pool_(options.pool),
      password_gate_size_(password_gate_size),
      password_gate_(std::move(password_gate)),
      store_gate_(std::move(store_gate)),
      operation_log_(std::move(options.operation_log)),
      compatibility_login_(std::move(options.compatibility_login)),
      database_(std::move(options.database)),
      recovery_mail_(std::move(options.recovery_mail)) {}

std::expected<std::shared_ptr<LoginAuth>, GateSizeError> LoginAuth::create(Options options) {
  std::uint64_t processors = options.processors != 0 ? options.processors : runtime::available_processors();
  std::uint64_t store_permits = options.store_gate_permits != 0 ? options.store_gate_permits : processors;
  std::uint64_t password_permits = password_gate_size_for(processors);
  auto password_gate = runtime::Semaphore::create(password_permits);
  if (!password_gate) return std::unexpected(GateSizeError{password_permits, runtime::Semaphore::kMaxPermits});
  auto store_gate = runtime::Semaphore::create(store_permits);
  if (!store_gate) return std::unexpected(GateSizeError{store_permits, runtime::Semaphore::kMaxPermits});
  return std::shared_ptr<LoginAuth>(
      new LoginAuth(std::move(options), password_permits, std::move(*password_gate), std::move(*store_gate)));
}

runtime::Awaitable<LoginAuthResult<std::optional<StoredAccount>>> LoginAuth::run_account_lookup_blocking(
    std::string_view name, StillWanted wanted) {
  auto call = [store = store_, key = name_key(name)] { return store->find_registered_user_by_key(key); };
  co_return co_await run_quick_store_call(std::move(call), std::move(wanted));
}

runtime::Awaitable<LoginAuthResult<bool>> LoginAuth::is_registered_account_name(std::string_view name) {
  auto call = [store = store_, key = name_key(name)]() -> StoreResult<bool> {
    auto account = store->find_registered_user_by_key(key);
    if (!account) return std::unexpected(std::move(account.error()));
    return account->has_value();
  };
  co_return co_await run_store_call(std::move(call));
}

runtime::Awaitable<LoginAuthResult<bool>> LoginAuth::check_friend_account(AccountId account, StillWanted wanted) {
  auto call = [store = store_, account] { return store->is_friend_account(account); };
  co_return co_await run_quick_store_call(std::move(call), std::move(wanted));
}

runtime::Awaitable<LoginAuthResult<std::vector<BanRow>>> LoginAuth::remove_expired_bans(std::uint64_t now_unix,
                                                                                      StillWanted wanted) {
  auto call = [store = store_, now_unix] { return store->delete_expired_bans(now_unix); };
  co_return co_await run_store_call(std::move(call), std::move(wanted));
}

runtime::Awaitable<LoginAuthResult<bool>> LoginAuth::verify_account_password(std::string_view name,
                                                                             std::string_view password) {
  auto work = [store = store_, key = name_key(name), secret = make_secret(password)]() -> LoginAuthResult<bool> {
    auto account = store->find_registered_user_by_key(key);
    if (!account) return std::unexpected(LoginAuthError::Storage);
    // Nothing to verify against is a refusal, never a pass.
    if (!*account) return false;
    auto verified = store->verify_login_password((*account)->id, secret->view());
    if (!verified) return std::unexpected(LoginAuthError::Storage);
    return *verified == LoginPasswordAnswer::Verified;
  };
  co_return co_await run_password_work(std::move(work));
}

runtime::Awaitable<LoginAuthResult<bool>> LoginAuth::check_reclaim_password(std::string name_key,
                                                                            AccountId account,
                                                                            SharedSecret password) {
  auto work = [store = store_, compat = compatibility_login_, key = std::move(name_key), account,
               secret = std::move(password)]() -> LoginAuthResult<bool> {
    auto found = store->find_registered_user_by_key(key);
    if (!found) return std::unexpected(LoginAuthError::Storage);
    if (!*found || (*found)->id != account) return false;
    const std::string_view typed = secret ? secret->view() : std::string_view();
    auto verified = store->verify_login_password(account, typed);
    if (!verified) return std::unexpected(LoginAuthError::Storage);
    if (*verified == LoginPasswordAnswer::Verified) return true;
    if (*verified == LoginPasswordAnswer::Unset) return false;
    // An account brought over from an imported server may still be known
    // by that server's credential form.
    return compat && compat->accepts((*found)->username, typed);
  };
  auto checked = run_password_work(std::move(work));
  co_return co_await std::move(checked);
}

void LoginAuth::complete_login_check(LoginCheckRequest& request) const {
  // A caller may hand the check a store that answers from reads it has
  // already made (PrereadLoginStore); otherwise it reads through ours.
  if (!request.database) request.database = store_;
  request.operation_log = operation_log_;
  request.compatibility_login = compatibility_login_;
  request.recent_addresses = recent_addresses_;
}

runtime::Awaitable<LoginAuthResult<LoginCheckOutcome>> LoginAuth::check_registered_login(LoginCheckRequest request,
                                                                                         StillWanted wanted) {
  complete_login_check(request);
  auto work = [request = std::move(request)]() mutable -> LoginAuthResult<LoginCheckOutcome> {
    return run_login_check(std::move(request));
  };
  co_return co_await run_password_work(std::move(work), std::move(wanted));
}

LoginAuth::UnregisteredFirstPass LoginAuth::check_unregistered_login_here(LoginCheckRequest& request,
                                                                         const StillWanted& wanted) {
  using Kind = UnregisteredFirstPass::Kind;
  complete_login_check(request);
  // A first pass answered from the caller's own reads of this login (the
  // account absent, the bans read with it) reads nothing from the store:
  // it runs here, without a store permit and without the trip to the pool.
  const auto* preread = dynamic_cast<const PrereadLoginStore*>(request.database.get());
  const bool answered_here = preread && !password_gate_.is_closed() && (!wanted || wanted()) &&
                             preread->holds_reads_of(request.username_key, request.username, request.display_address);
  if (!answered_here) return {};
  // As in a store call: a failed preread ban read is a decision
  // (StorageFailed), and what escapes the pass fails as on the pool.
  try {
    auto decided = run_login_check_without_password(request);
    if (!decided) return {Kind::NeedsPassword, std::nullopt};
    return {Kind::Decided, LoginAuthResult<LoginCheckOutcome>(std::move(*decided))};
  } catch (...) {
    return {Kind::Decided, LoginAuthResult<LoginCheckOutcome>(std::unexpect, LoginAuthError::VerifierUnavailable)};
  }
}

runtime::Awaitable<LoginAuthResult<LoginCheckOutcome>> LoginAuth::check_unregistered_login(LoginCheckRequest request,
                                                                                           StillWanted wanted) {
  using Kind = UnregisteredFirstPass::Kind;
  auto here = check_unregistered_login_here(request, wanted);
  if (here.kind == Kind::Decided) co_return std::move(*here.decided);
  if (here.kind == Kind::Elsewhere) {
    // A decision that verifies no password is a plain store call and waits
    // for no password permit; a name registered or a common password set
    // since the caller looked sends the check on under the password gate.
    using FirstPass = std::variant<LoginCheckOutcome, LoginCheckRequest>;
    auto plain = [request = std::move(request)]() mutable -> StoreResult<FirstPass> {
      if (auto decided = run_login_check_without_password(request)) {
        return FirstPass(std::in_place_index<0>, std::move(*decided));
      }
      return FirstPass(std::in_place_index<1>, std::move(request));
    };
    auto quick = run_quick_store_call(std::move(plain), wanted);
    auto first = co_await std::move(quick);
    if (!first) co_return std::unexpected(first.error());
    if (first->index() == 0) co_return std::get<0>(std::move(*first));
    request = std::get<1>(std::move(*first));
  }
  auto work = [request = std::move(request)]() mutable -> LoginAuthResult<LoginCheckOutcome> {
    return run_login_check(std::move(request));
  };
  co_return co_await run_password_work(std::move(work), std::move(wanted));
}

// kept alive by: the store call, which owns `wanted` and awaits this
runtime::Awaitable<LoginAuthResult<runtime::SemaphorePermit>> LoginAuth::store_permit(const StillWanted& wanted,
                                                                                        bool quick) {
  using Result = LoginAuthResult<runtime::SemaphorePermit>;
  if (password_gate_.is_closed()) co_return Result(std::unexpect, LoginAuthError::VerifierUnavailable);
  // Named before the co_await: GCC 12 destroys a temporary built inside a
  // co_await expression twice.
  auto waiting = quick ? store_gate_.acquire_free() : store_gate_.acquire();
  auto acquired = co_await std::move(waiting);
  if (!acquired) co_return Result(std::unexpect, LoginAuthError::VerifierUnavailable);
  if (wanted && !wanted()) co_return Result(std::unexpect, LoginAuthError::Abandoned);
  co_return std::move(*acquired);
}

}  // namespace brellix::registry
