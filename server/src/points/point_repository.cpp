#include "points/point_repository.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/change_observers.h"
#include "settings/point_settings.h"

namespace brellix::points {

namespace {

using persistence::CachedStatement;
using persistence::Connection;
using persistence::PersistenceError;
using persistence::PooledConnection;
using persistence::Statement;
using persistence::Transaction;
using persistence::TransactionMode;

PointError error_of(PointErrorKind kind) {
  PointError e;
  e.kind = kind;
  return e;
}

std::unexpected<PointError> fail(PointErrorKind kind) { return std::unexpected(error_of(kind)); }

// A statement failure is Storage with SQLite's error.
std::unexpected<PointError> storage(const PersistenceError& error) {
  PointError e;
  e.kind = PointErrorKind::Storage;
  e.storage = error.storage;
  return std::unexpected(std::move(e));
}

// A connection of the pool attached to the database's path (or one of its
// own), whose statements stay prepared for the next lease.
PointResult<PooledConnection> open(const persistence::MainDatabase& database) {
  auto connection = persistence::lease_main_connection(database);
  if (!connection) {
    PointError e;
    e.kind = PointErrorKind::Persistence;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*connection);
}

PointResult<Transaction> begin(Connection& connection, TransactionMode mode = TransactionMode::Immediate) {
  auto transaction = Transaction::begin(connection, mode);
  if (!transaction) return storage(transaction.error());
  return std::move(*transaction);
}

PointResult<void> finish(Transaction& transaction) {
  if (auto committed = persistence::commit_transaction(transaction); !committed) return storage(committed.error());
  return {};
}

const CachedStatement kReadAccount{
    "SELECT users.username, point_accounts.balance, COALESCE(registration_presence.present, 0) FROM "
    "point_accounts JOIN users ON users.id = point_accounts.user_id LEFT JOIN registration_presence ON "
    "registration_presence.user_id = point_accounts.user_id WHERE point_accounts.user_id = ?1"};
const CachedStatement kReadPointsSettings{kReadPointsSettingsSql};
const CachedStatement kReadBalance{"SELECT balance, updated_at FROM point_accounts WHERE user_id = ?1"};
const CachedStatement kWriteBalance{
    "UPDATE point_accounts SET balance = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE user_id = ?2"};
const CachedStatement kReadUsername{"SELECT username FROM users WHERE id = ?1"};

struct ActiveAccount {
  std::string username;
  std::int64_t balance = 0;
};

PointResult<ActiveAccount> read_account(PooledConnection& connection, UserId user) {
  auto cached = persistence::detail::cached_bound(
      connection, kReadAccount, user);
  if (!cached) return storage(cached.error());
  Statement& statement = **cached;
  auto row = persistence::detail::step_row(statement);
  if (!row) return storage(row.error());
  if (!*row) return fail(PointErrorKind::AccountNotFound);
  auto username = persistence::lift(statement.column_text(0));
  auto balance = persistence::lift(statement.column_int64(1));
  auto present = persistence::lift(statement.column_int64(2));
  statement.reset();
  if (!username) return storage(username.error());
  if (!balance) return storage(balance.error());
  if (!present) return storage(present.error());
  if (*present != 1) return fail(PointErrorKind::AccountInactive);
  return ActiveAccount{std::move(*username), *balance};
}

// Writes `next` unless it equals `current`; true when a row was written.
PointResult<bool> write_balance(PooledConnection& connection, UserId user, std::int64_t current,
                                std::int64_t next) {
  if (current == next) return false;
  auto changed = persistence::detail::run_cached(connection, kWriteBalance, next, user);
  if (!changed) return storage(changed.error());
  if (*changed != 1) return fail(PointErrorKind::InvalidStoredBalance);
  return true;
}

void notify(const PointRepository& repository, std::string_view username) {
  if (repository.listener && *repository.listener) (*repository.listener)(username);
  persistence::change_observers(repository.database)->points_changed(username);
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The last settings read or written per database path, with when they were
// taken. Lock: its own mutex, a leaf. A copy is handed out for a second: a
// read that raced a write, or a change made around this module, is then
// read again from the database.
constexpr std::chrono::seconds kSettingsCopyLifetime{1};

class SettingsCopies {
 public:
  std::shared_ptr<const PointSettingsRevision> find(const std::string& key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = copies_.find(key);
    if (it == copies_.end() || now - it->second.taken >= kSettingsCopyLifetime) return nullptr;
    return it->second.value;
  }
  void put(const std::string& key, const PointSettingsRevision& value) {
    Copy copy{std::make_shared<const PointSettingsRevision>(value), std::chrono::steady_clock::now()};
    std::lock_guard lock(mutex_);
    copies_[key] = std::move(copy);
  }

 private:
  struct Copy {
    std::shared_ptr<const PointSettingsRevision> value;
    std::chrono::steady_clock::time_point taken;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Copy> copies_;
};

SettingsCopies& settings_copies() {
  static SettingsCopies copies;
  return copies;
}

}  // namespace

PointResult<PointSettingsRevision> read_points_settings(const persistence::MainDatabase& database) {
  auto connection = open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = connection->cached(kReadPointsSettings);
  if (!statement) return storage(persistence::PersistenceError::from(statement.error()));
  auto read = read_points_settings_with(**statement);
  if (read) settings_copies().put(database.path.native(), *read);
  return read;
}

std::shared_ptr<const PointSettingsRevision> cached_points_settings(const persistence::MainDatabase& database,
                                                                   std::chrono::steady_clock::time_point now) {
  return settings_copies().find(database.path.native(), now);
}

PointResult<PointSettingsRevision> write_points_settings(const persistence::MainDatabase& database,
                                                         std::uint64_t expected_revision,
                                                         const PointSettings& point_settings) {
  if (!settings::point_settings_valid(point_settings)) return fail(PointErrorKind::InvalidSettings);
  const std::string text = settings::serialize_point_settings(point_settings);
  if (expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1)) {
    return fail(PointErrorKind::RevisionConflict);
  }
  const auto expected = static_cast<std::int64_t>(expected_revision);
  auto connection = open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto changed = persistence::detail::run_statement(
      **connection,
      "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "updated_by = 'point-repository' WHERE section = ?3 AND revision = ?4",
      expected + 1, text, std::string_view("points"), expected);
  if (!changed) return storage(changed.error());
  if (*changed != 1) return fail(PointErrorKind::RevisionConflict);
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  PointSettingsRevision written{expected + 1, point_settings};
  settings_copies().put(database.path.native(), written);
  return written;
}

PointResult<std::optional<StoredBalance>> read_point_balance(const persistence::MainDatabase& database, UserId user) {
  auto connection = open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = persistence::detail::cached_bound(
      *connection, kReadBalance, user);
  if (!statement) return storage(statement.error());
  auto row = persistence::detail::step_row(**statement);
  if (!row) return storage(row.error());
  if (!*row) return std::nullopt;
  auto balance = persistence::lift((*statement)->column_int64(0));
  auto updated_at = persistence::lift((*statement)->column_text(1));
  if (!balance) return storage(balance.error());
  if (!updated_at) return storage(updated_at.error());
  return StoredBalance{*balance, std::move(*updated_at)};
}

PointResult<std::optional<std::string>> read_username_by_id(const persistence::MainDatabase& database, UserId user) {
  auto connection = open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = persistence::detail::cached_bound(*connection, kReadUsername, user);
  if (!statement) return storage(statement.error());
  auto row = persistence::detail::step_row(**statement);
  if (!row) return storage(row.error());
  if (!*row) return std::nullopt;
  auto username = persistence::lift((*statement)->column_text(0));
  if (!username) return storage(username.error());
  return std::move(*username);
}

PointResult<PointBalanceChange> apply_point_delta(const PointRepository& repository, UserId user, std::int64_t delta) {
  auto connection = open(repository.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto current = read_points_settings_in(**connection);
  if (!current) return std::unexpected(std::move(current.error()));
  auto account = read_account(*connection, user);
  if (!account) return std::unexpected(std::move(account.error()));
  auto sum = checked_add(account->balance, delta);
  if (!sum) return fail(PointErrorKind::ArithmeticOverflow);
  const std::int64_t floor = std::min(account->balance, -current->settings.negative_limit);
  const std::int64_t next = std::max(*sum, floor);
  auto written = write_balance(*connection, user, account->balance, next);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  if (*written) notify(repository, account->username);
  return PointBalanceChange{!*written, next};
}

PointResult<AdjustedBalance> adjust_point_balance(const PointRepository& repository, UserId user, std::int64_t delta,
                                                  std::string_view actor, std::string_view reason) {
  auto connection = open(repository.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto current = read_points_settings_in(**connection);
  if (!current) return std::unexpected(std::move(current.error()));
  auto account = read_account(*connection, user);
  if (!account) return std::unexpected(std::move(account.error()));
  auto next = checked_add(account->balance, delta);
  if (!next) return fail(PointErrorKind::ArithmeticOverflow);
  if (delta < 0 && *next < -current->settings.negative_limit) return fail(PointErrorKind::NegativeBalance);
  if (delta == 0) return AdjustedBalance{{true, account->balance}, std::move(account->username)};
  auto written = write_balance(*connection, user, account->balance, *next);
  if (!written) return std::unexpected(std::move(written.error()));
  nlohmann::ordered_json details;
  details["accountId"] = persistence::account_id_text(user);
  details["balance"] = *next;
  details["delta"] = delta;
  details["reason"] = std::string(reason);
  details["username"] = account->username;
  auto audited = persistence::detail::run_statement(
      **connection,
      "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
      "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, ?3, ?4, ?5)",
      actor, std::string_view("points.balance.adjust"), account->username, std::string_view("applied"),
      details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!audited) return storage(audited.error());
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  notify(repository, account->username);
  return AdjustedBalance{{false, *next}, std::move(account->username)};
}

PointResult<std::int64_t> raise_point_balance_to_minimum(const PointRepository& repository, UserId user,
                                                         std::int64_t minimum) {
  auto connection = open(repository.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto account = read_account(*connection, user);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::int64_t next = std::max(account->balance, minimum);
  auto written = write_balance(*connection, user, account->balance, next);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  if (*written) notify(repository, account->username);
  return next;
}

PointResult<TransferredBalances> transfer_points(const PointRepository& repository, UserId sender, UserId receiver,
                                                 std::int64_t amount) {
  if (amount < 0) return fail(PointErrorKind::NegativeAmount);
  auto connection = open(repository.database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto from = read_account(*connection, sender);
  if (!from) return std::unexpected(std::move(from.error()));
  if (from->balance < amount) return fail(PointErrorKind::InsufficientBalance);
  if (std::ranges::equal(sender, receiver)) {
    if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
    return TransferredBalances{from->balance, from->balance};
  }
  auto to = read_account(*connection, receiver);
  if (!to) return std::unexpected(std::move(to.error()));
  auto received = checked_add(to->balance, amount);
  if (!received) return fail(PointErrorKind::ArithmeticOverflow);
  const std::int64_t sent = from->balance - amount;
  auto sender_written = write_balance(*connection, sender, from->balance, sent);
  if (!sender_written) return std::unexpected(std::move(sender_written.error()));
  auto receiver_written = write_balance(*connection, receiver, to->balance, *received);
  if (!receiver_written) return std::unexpected(std::move(receiver_written.error()));
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  if (*sender_written) notify(repository, from->username);
  if (*receiver_written) notify(repository, to->username);
  return TransferredBalances{sent, *received};
}

PointResult<PointBalanceChange> set_point_balance_if_changed(const persistence::MainDatabase& database, UserId user,
                                                             std::int64_t target) {
  auto connection = open(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  {
    auto reading = begin(**connection, TransactionMode::Deferred);
    if (!reading) return std::unexpected(std::move(reading.error()));
    auto account = read_account(*connection, user);
    if (!account) return std::unexpected(std::move(account.error()));
    if (account->balance == target) {
      if (auto done = finish(*reading); !done) return std::unexpected(std::move(done.error()));
      return PointBalanceChange{true, target};
    }
  }  // the read transaction rolls back here
  auto transaction = begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto account = read_account(*connection, user);
  if (!account) return std::unexpected(std::move(account.error()));
  auto written = write_balance(*connection, user, account->balance, target);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto done = finish(*transaction); !done) return std::unexpected(std::move(done.error()));
  return PointBalanceChange{!*written, target};
}

}  // namespace brellix::points
