// What a ban of a registered account needs from the store: the account's
// name and its last known address (the stored IPv4 address when one is
// stored, else the stored IPv6 text).
// Synchronous; opens its own connection: call it on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

struct RegisteredBanTarget {
  std::string username;
  std::optional<std::string> last_address;  // none: no address stored
};

// None when the id is not a present registration or its account has no
// link-sync record.
PersistenceResult<std::optional<RegisteredBanTarget>> read_registered_ban_target(const MainDatabase& database,
                                                                                 AccountId user_id);

}  // namespace brellix::persistence
