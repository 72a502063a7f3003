// Password change of a registered account by its own user: the ordinary
// mode stores a new password unless it already is the account's password;
// the only-if-unset mode stores it only while the account has no password.
// Synchronous, under the authentication revision guard; call it on the
// blocking pool.
#pragma once

#include <string_view>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

// True when the stored password was left as it was. InvalidPassword for more
// than 1,024 bytes or a byte below 0x20 or 0x7F; AccountNotFound when the
// account is not registered.
PersistenceResult<bool> change_registered_password(const MainDatabase& database, AccountId user_id,
                                                   std::string_view new_password, bool only_if_unset);

}  // namespace brellix::persistence
