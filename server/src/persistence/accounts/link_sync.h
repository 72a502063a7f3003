// Applying what a linked server lists in its synchronisation: its registered
// users, its bans, or both, and the transfer counters of accounts named by
// id, in one "BEGIN IMMEDIATE" transaction under a deadline; the whole batch
// or nothing. The lists are merged, never applied as a replacement: accounts
// the list does not name stay registered, no ban is lifted, and each listed
// ban replaces only a ban of the same user and address. Rows that cannot be
// used are skipped and counted in event lines. The user rows are checked,
// hashed and sealed first, by a call of their own, before any lock of the
// caller is taken. An absent list leaves that part of the store alone; a
// present empty list adds nothing. `clock` reads the monotonic time for the
// deadline checks (the steady clock when null): SyncDeadlineExceeded at the
// first check at or after the deadline.
// Synchronous and slow (an Argon2id hash per user whose stored password is
// not the listed one): call it on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::persistence {

struct LinkedTransferCounts {
  std::array<std::uint8_t, 16> user_id{};
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
};

// Rows after their checks, the password hashed and sealed; the received
// passwords are wiped.
struct PreparedLinkedUser {
  LinkedUserRecord record;
  std::string key;
  std::string hash;
  std::vector<std::uint8_t> ciphertext;
};
struct PreparedLinkedUsers {
  std::vector<PreparedLinkedUser> users;
  // Users whose password was hashed here; the others kept the stored hash.
  std::size_t hashed = 0;
};

// Hashes made for a peer's rows that have not reached the store (the link
// ended at its deadline before the merge): a later preparation of the same
// name and password takes them instead of hashing again, so a list too long
// to hash within one link's time limit gets through over a few attempts.
// Holds what the store holds, the hash and the sealed password, never the
// password. At most `capacity` names; the oldest goes first.
// Any thread; one mutex, held only to copy an entry in or out.
class LinkedHashCache {
 public:
  struct Entry {
    std::string hash;
    std::vector<std::uint8_t> ciphertext;
  };

  explicit LinkedHashCache(std::size_t capacity) : capacity_(capacity) {}

  void keep(const std::string& key, Entry entry);
  std::optional<Entry> find(const std::string& key) const;
  // The names a merge has stored.
  void forget(const PreparedLinkedUsers& stored);

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // oldest first
};

// How the rows' passwords are hashed: on the calling thread, joined by up to
// `width - 1` jobs of `pool` (none: the calling thread alone); `kept`, when
// given, is asked before hashing and given every new hash.
struct LinkedUserHashing {
  runtime::BlockingPool* pool = nullptr;
  std::size_t width = 1;
  LinkedHashCache* kept = nullptr;
};

// Checks, hashes and seals the rows. A row with an unusable name or
// password, or at the console's level (5, which no command grants), is
// skipped and named in the invalid-row line. A row whose account already
// holds the listed password, stored in the link form, keeps that account's
// hash and sealed password (a relinking peer costs no hashing); only the
// last row of a name is hashed. The deadline is checked before each row and
// each hash.
PersistenceResult<PreparedLinkedUsers> prepare_linked_users(const MainDatabase& database,
                                                            std::vector<LinkedUserRecord> records,
                                                            runtime::SteadyTime deadline,
                                                            const runtime::Clock* clock = nullptr,
                                                            const LinkedUserHashing& hashing = {});

// The merge: listed accounts are created or updated, listed bans replace
// bans of the same user and address, and the accounts named in
// `transfer_counts` take those counters (after the listed accounts);
// nothing else changes. One immediate transaction under the deadline; the
// whole batch or nothing.
PersistenceResult<void> merge_linked_user_sync(const MainDatabase& database,
                                               const std::optional<std::vector<LinkedBanRecord>>& bans,
                                               const PreparedLinkedUsers* users, runtime::SteadyTime deadline,
                                               const runtime::Clock* clock = nullptr,
                                               const std::vector<LinkedTransferCounts>& transfer_counts = {});

}  // namespace brellix::persistence
