// The point repository: the stored point settings under their revision and
// the balances of `point_accounts` (run-time earning and spending, the
// administrative adjustment with its audit record, the login floor, user to
// user transfers and balances received from linked servers).
// Every operation leases a connection (lease_main_connection: from the pool
// attached to the database's path, if any) and, when it writes, runs in one
// "BEGIN IMMEDIATE" transaction; call them on the blocking pool. A
// repository is cloned freely and clones share the balance listener, which
// runs on the calling thread after the commit, outside any lock here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "points/accounts/point_accounts.h"

namespace brellix::points {

using UserId = std::span<const std::uint8_t>;
using BalanceListener = std::function<void(std::string_view username)>;

struct PointRepository {
  persistence::MainDatabase database;
  std::shared_ptr<const BalanceListener> listener;  // may be empty
};

struct PointBalanceChange {
  bool unchanged = false;
  std::int64_t balance = 0;
  bool operator==(const PointBalanceChange&) const = default;
};

struct AdjustedBalance {
  PointBalanceChange change;
  std::string username;
};

struct StoredBalance {
  std::int64_t balance = 0;
  std::string updated_at;
};

struct TransferredBalances {
  std::int64_t sender = 0;
  std::int64_t receiver = 0;
  bool operator==(const TransferredBalances&) const = default;
};

PointResult<PointSettingsRevision> read_points_settings(const persistence::MainDatabase& database);

// The settings of the last successful read or write above for the database's
// path, without touching the database; none before the first and none once
// that copy is a second old. A write replaces the copy after its commit, so
// the hot paths (searches, browses) use this and read the database only when
// it answers none. `now` is the moment the age is judged at (tests pass a
// later one instead of waiting). Safe on any thread, never blocks on I/O.
std::shared_ptr<const PointSettingsRevision> cached_points_settings(
    const persistence::MainDatabase& database,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Compare-and-set on the revision: RevisionConflict when the stored revision
// differs (or the section is missing), InvalidSettings for settings that
// break the validity rule.
PointResult<PointSettingsRevision> write_points_settings(const persistence::MainDatabase& database,
                                                         std::uint64_t expected_revision,
                                                         const PointSettings& settings);

// None when the account has no point row; no activity check.
PointResult<std::optional<StoredBalance>> read_point_balance(const persistence::MainDatabase& database, UserId user);
PointResult<std::optional<std::string>> read_username_by_id(const persistence::MainDatabase& database, UserId user);

// Earning and spending: a negative delta stops at the floor (minus
// `negativeLimit`, or the balance when already below it).
PointResult<PointBalanceChange> apply_point_delta(const PointRepository& repository, UserId user, std::int64_t delta);

// The administrative adjustment: refused with NegativeBalance below the
// floor, recorded in `audit_events` in the same transaction.
PointResult<AdjustedBalance> adjust_point_balance(const PointRepository& repository, UserId user, std::int64_t delta,
                                                  std::string_view actor, std::string_view reason);

// The login floor: raises a lower balance to `minimum`; the balance after.
PointResult<std::int64_t> raise_point_balance_to_minimum(const PointRepository& repository, UserId user,
                                                         std::int64_t minimum);

// Never takes the sender below 0, whatever the floor.
PointResult<TransferredBalances> transfer_points(const PointRepository& repository, UserId sender, UserId receiver,
                                                 std::int64_t amount);

// A balance received from a linked server; reads before taking the write
// lock and calls no listener.
PointResult<PointBalanceChange> set_point_balance_if_changed(const persistence::MainDatabase& database, UserId user,
                                                             std::int64_t target);

}  // namespace brellix::points
