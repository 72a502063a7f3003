// Account reads for server-link synchronisation: one account's sync record
// by id, the record after advancing its version stamp (`last_seen`) so an
// announced change is newer than any copy a peer holds, every registered
// account for the initial snapshot, and all point balances.
// Synchronous; each opens its own connection: call them on the blocking
// pool. None takes the revision guard.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

// An account id (16 bytes) or a user name.
using AccountRef = std::variant<Blob, std::string>;

struct TouchedAccount {
  LinkSyncAccount record;  // with the advanced last_seen
  std::optional<std::string> recovery_email;
};

PersistenceResult<std::optional<LinkSyncAccount>> find_registered_account_by_id(const MainDatabase& database,
                                                                                AccountId user_id);

// None when the reference names no registered account; nothing changes then.
PersistenceResult<std::optional<TouchedAccount>> touch_registered_account(const MainDatabase& database,
                                                                          const AccountRef& account);

// Ordered by name key; InvalidSchema when more than `limit` are registered.
PersistenceResult<std::vector<LinkSyncAccount>> list_registered_accounts_for_sync(const MainDatabase& database,
                                                                                  std::uint16_t limit);

PersistenceResult<std::map<std::array<std::uint8_t, 16>, std::int64_t>> read_point_balances(
    const MainDatabase& database);

// The snapshot limit of the initial synchronisation for a peer's figure.
std::uint16_t registered_snapshot_limit(std::uint64_t figure);

}  // namespace brellix::persistence
