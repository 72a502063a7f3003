#include "features/accounts/password_claims.h"

#include <optional>
#include <utility>
#include <variant>

#include "features/command/notice_frames.h"
#include "observability/event_line.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/password_change.h"
#include "persistence/accounts/registered_accounts.h"
#include "registry/login_auth.h"
#include "registry/session_key.h"

namespace brellix::features {
namespace {

// Stored: whether the store left the password as it was.
using ClaimAnswer = std::variant<bool, PasswordClaimFailure>;

PasswordClaimFailure failure_of(const persistence::PersistenceError& error) {
  switch (error.kind) {
    case persistence::PersistenceErrorKind::InvalidPassword: return PasswordClaimFailure::InvalidPassword;
    case persistence::PersistenceErrorKind::AccountNotFound: return PasswordClaimFailure::AccountState;
    default: return PasswordClaimFailure::Infrastructure;
  }
}

std::string_view failure_word(PasswordClaimFailure failure) {
  switch (failure) {
    case PasswordClaimFailure::InvalidPassword: return "invalid-password";
    case PasswordClaimFailure::AccountState: return "account-state";
    case PasswordClaimFailure::Infrastructure: return "infrastructure";
  }
  return "infrastructure";
}

// Blocking: the account of the name, then the store call of the variant.
ClaimAnswer store_claim(const persistence::MainDatabase& database, const std::string& key,
                        std::string_view password, PasswordClaimKind kind) {
  auto account = persistence::find_registered_user_by_key(database, key);
  if (!account) return failure_of(account.error());
  if (!*account) return PasswordClaimFailure::AccountState;
  const auto& id = (*account)->id;
  if (kind == PasswordClaimKind::NullPassword) {
    auto claimed = persistence::change_registered_password(database, id, password, true);
    if (!claimed) return failure_of(claimed.error());
    return *claimed;
  }
  auto changed = persistence::set_account_password(database, id, password, (*account)->username);
  if (!changed) return failure_of(changed.error());
  return false;
}

// The claim's outcome: a failure's event line, or the reply line of a
// password actually set.
void report_claim(const features::CommandRuntime& runtime, const std::string& name, PasswordClaimKind kind,
                  const ClaimAnswer& answer) {
  if (const auto* failure = std::get_if<PasswordClaimFailure>(&answer)) {
    observability::write_event_line("{} {}",
                                    kind == PasswordClaimKind::NullPassword ? "BRELLIX_NULL_PASSWORD_CLAIM_DEGRADED"
                                                                            : "BRELLIX_TOLVANE_CRYPTID_CLAIM_DEGRADED",
                                    failure_word(*failure));
  } else if (!std::get<bool>(answer)) {
    features::send_reply_line(runtime, name);
  }
}

}  // namespace

runtime::Awaitable<void> password_claim(features::CommandRuntime runtime, std::string name, registry::SharedSecret password, PasswordClaimKind kind) {
  if (!runtime.login_auth || !runtime.database) {
    report_claim(runtime, name, kind, PasswordClaimFailure::Infrastructure);
    co_return;
  }
  auto work = [database = runtime.database, key = registry::name_key(name), password = std::move(password),
               kind]() -> registry::LoginAuthResult<ClaimAnswer> {
    return store_claim(*database, key, password ? password->view() : std::string_view(), kind);
  };
  auto run = runtime.login_auth->run_password_work(std::move(work));
  auto finished = co_await std::move(run);
  report_claim(runtime, name, kind,
               finished ? std::move(*finished) : ClaimAnswer{PasswordClaimFailure::Infrastructure});
}

}  // namespace brellix::features
