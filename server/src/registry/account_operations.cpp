// The account operations of login authentication over the main database:
// the plain ones under a store permit, registration and password changes
// under a password permit, and the
// password-reissue mail.
#include <algorithm>
#include <utility>

#include "observability/event_line.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/friends.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/recovery.h"
#include "persistence/accounts/user_listing.h"
#include "registry/login_auth.h"
#include "registry/session_key.h"
#include "registry/terminal.h"

namespace brellix::registry {
namespace {

using Database = std::shared_ptr<const persistence::MainDatabase>;

StoreFailure store_failure(const persistence::PersistenceError& error) {
  return StoreFailure{persistence::persistence_error_detail(error)};
}

// A store result from a persistence result, with the value mapped.
template <typename T, typename U, typename Map>
StoreResult<T> mapped(const persistence::PersistenceResult<U>& result, Map map) {
  if (!result) return std::unexpected(store_failure(result.error()));
  return map(*result);
}

StoreResult<void> plain(const persistence::PersistenceResult<void>& result) {
  if (!result) return std::unexpected(store_failure(result.error()));
  return {};
}

StoreResult<void> no_database() { return std::unexpected(StoreFailure{"no main database"}); }

}  // namespace

runtime::Awaitable<LoginAuthResult<std::uint64_t>> LoginAuth::count_registered_accounts() {
  auto call = [database = database_]() -> StoreResult<std::uint64_t> {
    if (!database) return std::unexpected(no_database().error());
    return mapped<std::uint64_t>(persistence::count_registered_users_below_console(*database),
                                 [](std::int64_t n) { return n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(n); });
  };
  auto run = run_store_call(std::move(call));
  co_return co_await std::move(run);
}

bool ClientSoftwareTally::add(std::string_view software) {
  std::lock_guard lock(mutex_);
  // A burst holds a few distinct programs: a short list beats a map.
  auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.first == software; });
  if (found != pending_.end()) {
    ++found->second;
  } else {
    pending_.emplace_back(std::string(software), 1);
  }
  return !std::exchange(flush_queued_, true);
}

std::vector<std::pair<std::string, std::uint64_t>> ClientSoftwareTally::take() {
  std::lock_guard lock(mutex_);
  flush_queued_ = false;
  return std::exchange(pending_, {});
}

namespace {

// Blocking: one transaction for everything the tally gathered. Counts that
// cannot be stored are lost with the event line: they are bookkeeping.
void store_client_software_counts(ClientSoftwareTally& tally, const Database& database) {
  auto held = tally.hold_store();
  auto counts = tally.take();
  if (counts.empty() || !database) return;
  if (!persistence::record_client_software_logins(*database, counts)) {
    observability::write_event_line("BRELLIX_CLIENT_VERSION_STATS_DEGRADED persistence");
  }
}

}  // namespace

LoginAuth::~LoginAuth() { store_client_software_counts(*client_software_, database_); }

void LoginAuth::count_client_software_login(std::string software) {
  if (!client_software_->add(software)) return;
  auto job = [tally = client_software_, database = database_] { store_client_software_counts(*tally, database); };
  // Without a pool (or once it has stopped) the counts wait for the next
  // listing or for the end of the service, which store them.
  if (pool_) (void)pool_->submit(std::move(job));
}

runtime::Awaitable<LoginAuthResult<std::vector<std::pair<std::string, std::uint64_t>>>>
LoginAuth::list_client_software_stats() {
  using Rows = std::vector<std::pair<std::string, std::uint64_t>>;
  auto call = [database = database_, tally = client_software_]() -> StoreResult<Rows> {
    if (!database) return std::unexpected(no_database().error());
    store_client_software_counts(*tally, database);
    return mapped<Rows>(persistence::list_client_software_stats(*database), [](Rows rows) { return rows; });
  };
  auto run = run_store_call(std::move(call));
  co_return co_await std::move(run);
}

runtime::Awaitable<LoginAuthResult<void>> LoginAuth::record_ban_sync_attempt(std::array<std::uint8_t, 16> ban_id,
                                                                             std::string username,
                                                                             std::string address,
                                                                             std::int64_t attempt_time) {
  auto call = [database = database_, ban_id, username = std::move(username), address = std::move(address),
               attempt_time]() -> StoreResult<void> {
    if (!database) return no_database();
    if (attempt_time < 0) return std::unexpected(StoreFailure{"negative attempt time"});
    return plain(persistence::record_ban_attempt(*database, ban_id, username, address,
                                                 static_cast<std::uint64_t>(attempt_time)));
  };
  auto run = run_store_call(std::move(call));
  co_return co_await std::move(run);
}

runtime::Awaitable<LoginAuthResult<void>> LoginAuth::record_account_last_address(AccountId account, std::int64_t time,
                                                                                 PeerAddress address) {
  auto call = [database = database_, account, time, address]() -> StoreResult<void> {
    if (!database) return no_database();
    if (time < 0) return std::unexpected(StoreFailure{"negative time"});
    return plain(persistence::record_login_address(*database, account, address.text(),
                                                   static_cast<std::uint64_t>(time)));
  };
  auto run = run_store_call(std::move(call));
  co_return co_await std::move(run);
}

runtime::Awaitable<LoginAuthResult<void>> LoginAuth::store_account_state_bits(AccountId account,
                                                                              std::uint64_t state_bits,
                                                                              bool wallop_hidden) {
  auto call = [database = database_, account, state_bits, wallop_hidden]() -> StoreResult<void> {
    if (!database) return no_database();
    return plain(persistence::store_user_mode_state(*database, account, state_bits, wallop_hidden));
  };
  auto run = run_store_call(std::move(call));
  co_return co_await std::move(run);
}

runtime::Awaitable<LoginAuthResult<void>> store_user_mode(std::shared_ptr<LoginAuth> auth, AccountId account,
                                                          std::uint64_t user_mode) {
  if (!auth) co_return std::unexpected(LoginAuthError::Storage);
  auto stored =
      auth->store_account_state_bits(account, user_mode & kUserModeCategoryMask, (user_mode & kModeWallop) != 0);
  co_return co_await std::move(stored);
}

runtime::Awaitable<std::expected<void, PasswordChangeError>> LoginAuth::change_account_password(
    AccountId account, SharedSecret password, std::string set_by) {
  // The closure answers kStored or the error's value.
  static constexpr std::uint8_t kStored = 255;
  auto store = [database = database_, account, password = std::move(password),
                set_by = std::move(set_by)]() -> LoginAuthResult<std::uint8_t> {
    PasswordChangeError error = PasswordChangeError::Unavailable;
    if (database) {
      auto changed = persistence::set_account_password(*database, account, password ? password->view() : "", set_by);
      if (changed) return kStored;
      if (changed.error().kind == persistence::PersistenceErrorKind::AccountNotFound) {
        error = PasswordChangeError::AccountNotFound;
      } else if (changed.error().kind == persistence::PersistenceErrorKind::InvalidPassword) {
        error = PasswordChangeError::InvalidPassword;
      }
    }
    return static_cast<std::uint8_t>(error);
  };
  auto run = run_password_work(std::move(store));
  auto finished = co_await std::move(run);
  if (!finished) co_return std::unexpected(PasswordChangeError::Unavailable);
  if (*finished != kStored) co_return std::unexpected(static_cast<PasswordChangeError>(*finished));
  co_return std::expected<void, PasswordChangeError>();
}

runtime::Awaitable<LoginAuthResult<std::uint8_t>> LoginAuth::send_password_reissue_mail(
    PasswordReissueRequest request) {
  if (!recovery_mail_ || !database_) co_return std::uint8_t{4};
  if (password_gate_.is_closed()) co_return std::unexpected(LoginAuthError::VerifierUnavailable);
  auto job = [mail = recovery_mail_, database = database_, log = operation_log_,
              request = std::move(request)]() -> std::uint8_t {
    const auto issue = persistence::mail_password_reissue(
        *database, *mail, persistence::derive_username_key(request.target_name), request.requester_level,
        request.requester_name, request.now);
    const auto outcome = static_cast<std::uint8_t>(issue);
    if (log) {
      log->record_audit_recorded_event(request.requester_name, "admin.password.reissue.mailed", request.target_name,
                                       outcome == 0 ? "success" : "failure");
    }
    return outcome;
  };
  auto mailing = runtime::run_blocking(*pool_, std::move(job));
  auto finished = co_await std::move(mailing);
  if (!finished) co_return std::unexpected(LoginAuthError::VerifierUnavailable);
  co_return *finished;
}

}  // namespace brellix::registry
