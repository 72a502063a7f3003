// Friend accounts (the server-wide set of registered accounts marked as
// friends) and unregistration, which ends a registration but keeps the
// account's rows for a later registration of the same name.
// Synchronous; each operation opens its own connection: call them on the
// blocking pool. Only unregister_account takes the revision guard.
#pragma once

#include <string>
#include <vector>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

// Adds or removes the mark; true when a row was inserted or deleted.
// AccountNotFound for an account that is not registered.
PersistenceResult<bool> set_friend_account(const MainDatabase& database, AccountId user_id, bool is_friend);

// The names of the registered friend accounts, ordered by name key.
PersistenceResult<std::vector<std::string>> list_friend_names(const MainDatabase& database);

// Set only for a registered account with the mark.
PersistenceResult<bool> is_friend_account(const MainDatabase& database, AccountId user_id);

// Sets `present` to 0 and drops the pending reissue, the recovery address
// and the online-rate record; AccountNotFound when not registered.
PersistenceResult<void> unregister_account(const MainDatabase& database, AccountId user_id);

}  // namespace brellix::persistence
