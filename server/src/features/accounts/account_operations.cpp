#include "features/accounts/account_operations.h"

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/friends.h"
#include "persistence/accounts/passwords.h"

namespace brellix::features {
namespace {

registry::StoreFailure failure_of(const persistence::PersistenceError& error) {
  return registry::StoreFailure{persistence::persistence_error_detail(error)};
}

// Runs a store call that answers bool (true: done) on the worker limit.
template <typename Call>
runtime::Awaitable<bool> write_account(CommandRuntime runtime, Call call) {
  bool done = false;
  if (runtime.login_auth) {
    auto written = co_await runtime.login_auth->run_store_call(std::move(call));
    done = written && *written;
  }
  co_return done;
}

}  // namespace

// kept alive by: the calling command, which holds the runtime and the name and awaits this call
runtime::Awaitable<AccountLookup> lookup_registered_account(const CommandRuntime& runtime, std::string_view name) {
  if (!runtime.login_auth || !runtime.database) co_return std::unexpected(registry::LoginAuthError::VerifierUnavailable);
  auto call = [database = runtime.database, key = persistence::derive_username_key(name)]()
      -> registry::StoreResult<std::optional<persistence::RegisteredAccount>> {
    auto found = persistence::find_registered_user_by_key(*database, key);
    if (!found) return std::unexpected(failure_of(found.error()));
    return std::move(*found);
  };
  // One indexed read on a leased connection: run here when a store permit
  // is free, saving the trip to the pool.
  co_return co_await runtime.login_auth->run_quick_store_call(std::move(call));
}

runtime::Awaitable<PresenceRemoval> clear_registration_presence(CommandRuntime runtime, persistence::Blob account_id) {
  PresenceRemoval answer = PresenceRemoval::Unavailable;
  if (runtime.login_auth && runtime.database) {
    auto call = [database = runtime.database, id = account_id]() -> registry::StoreResult<bool> {
      // A refusal (no registration present) and a store error both count
      // as not removed.
      return persistence::unregister_account(*database, id).has_value();
    };
    auto removed = co_await runtime.login_auth->run_store_call(std::move(call));
    if (removed) answer = *removed ? PresenceRemoval::Removed : PresenceRemoval::NotRemoved;
  }
  co_return answer;
}

runtime::Awaitable<bool> write_account_registration(CommandRuntime runtime, persistence::AccountRegistration request) {
  bool done = false;
  if (runtime.database) {
    auto call = [database = runtime.database, request = std::move(request)]() mutable -> registry::StoreResult<bool> {
      bool written = persistence::register_account(*database, request).has_value();
      persistence::wipe_secret(request.password);
      return written;
    };
    done = co_await write_account(runtime, std::move(call));
  }
  co_return done;
}

runtime::Awaitable<bool> write_account_level(CommandRuntime runtime, persistence::Blob account_id,
                                             std::int64_t expected_level, std::int64_t new_level,
                                             std::string_view set_by) {
  bool done = false;
  if (runtime.database) {
    auto call = [database = runtime.database, id = account_id, expected_level, new_level,
                 set_by = std::string(set_by)]() -> registry::StoreResult<bool> {
      return persistence::set_registered_user_level(*database, id, expected_level, new_level, set_by).has_value();
    };
    done = co_await write_account(runtime, std::move(call));
  }
  co_return done;
}

runtime::Awaitable<std::optional<bool>> compare_and_set_muzzled_bit(CommandRuntime runtime,
                                                                    persistence::Blob account_id,
                                                                    bool expected, bool muzzled) {
  std::optional<bool> answer;
  if (runtime.login_auth && runtime.database) {
    auto call = [database = runtime.database, id = account_id, expected, muzzled]() -> registry::StoreResult<bool> {
      auto written = persistence::compare_and_set_muzzle(*database, id, expected, muzzled);
      if (!written) return std::unexpected(failure_of(written.error()));
      return *written;
    };
    auto written = co_await runtime.login_auth->run_store_call(std::move(call));
    if (written) answer = *written;
  }
  co_return answer;
}

}  // namespace brellix::features
