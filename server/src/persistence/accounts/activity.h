// Account activity: where and when a registered account was last seen and
// its transfer totals, written at login and when a session's totals are
// saved; read back for a user who is not online. Client software login
// counts live here too.
// Synchronous; each opens its own connection: call them on the blocking
// pool. None takes the revision guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/main_database.h"

namespace brellix::persistence {

struct OfflineUserRecord {
  std::string username;
  std::int64_t level = 0;
  std::int64_t last_ipv4 = 0;
  std::int64_t last_seen = 0;
  bool operator==(const OfflineUserRecord&) const = default;
};

// The peer address as text (IPv4 dotted quad or IPv6). An IPv4 or
// IPv4-mapped address updates `last_ipv4` (first octet in the lowest byte),
// any other IPv6 address `last_ipv6`; `last_seen` never goes backwards.
// AccountNotFound when not registered; InvalidSchema for a seen time above
// the signed range, a missing link row or an address that is neither.
PersistenceResult<void> record_login_address(const MainDatabase& database, AccountId user_id,
                                             std::string_view peer_address, std::uint64_t seen);
// A registered account's name, level, last IPv4 address and last-seen time
// (what a whois of a user who is not online shows); none when not registered.
PersistenceResult<std::optional<OfflineUserRecord>> find_offline_user_record(const MainDatabase& database,
                                                                             std::string_view key);

// Several logins' counts in one transaction. Each (software, logins) adds
// to the row of the software's key: the name trimmed and cut to its first
// 32 characters, keyed by its lower-case form; the first form of a name
// seen is the one kept, so the batch is taken in order.
PersistenceResult<void> record_client_software_logins(
    const MainDatabase& database, const std::vector<std::pair<std::string, std::uint64_t>>& counts);
// (display name, count), least used first, first seen first among equals.
PersistenceResult<std::vector<std::pair<std::string, std::uint64_t>>> list_client_software_stats(
    const MainDatabase& database);

}  // namespace brellix::persistence
