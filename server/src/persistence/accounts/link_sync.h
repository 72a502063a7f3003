// Applying a linked server's whole lists: its registered users, its bans, or
// both, and the transfer counters of accounts named by id, in one
// "BEGIN IMMEDIATE" transaction under a deadline; the whole batch or nothing.
// Rows that cannot be used are skipped and counted in event lines. Registered
// accounts the user list no longer names are unregistered (their rows stay),
// except those whose name only occurs in skipped rows.
// Synchronous and slow (an Argon2id hash per user): call it on the blocking
// pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"

namespace brellix::persistence {

struct LinkedTransferCounts {
  std::array<std::uint8_t, 16> user_id{};
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
};

// An absent list leaves that part of the store alone; a present empty list is
// a complete list without entries. `clock` reads the monotonic time for the
// deadline checks (the steady clock when null). SyncDeadlineExceeded at the
// first check at or after the deadline.
PersistenceResult<void> apply_linked_user_sync(const MainDatabase& database, bool replace_all_bans,
                                               const std::optional<std::vector<LinkedBanRecord>>& bans,
                                               std::optional<std::vector<LinkedUserRecord>> users,
                                               const std::vector<LinkedTransferCounts>& transfer_counts,
                                               runtime::SteadyTime deadline, const runtime::Clock* clock = nullptr);

}  // namespace brellix::persistence
