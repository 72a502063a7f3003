// The main database `main.sqlite`: the handle every store operation receives,
// the connection factory with its verified settings, the write-transaction
// guard and `PersistenceError`, the error of every main-database operation.
// There is no pool: each operation opens its own connection with
// open_main_database, on its own thread, and closes it when it returns.
// MainDatabase copies are safe to share across threads; the clock inside is
// guarded by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "persistence/sqlite.h"

namespace brellix::persistence {

// Declared in this order; Storage first.
enum class PersistenceErrorKind : std::uint8_t {
  Storage,
  InvalidAccountInput,
  InvalidPassword,
  PasswordHash,
  InvalidStoredAccount,
  InvalidWallopPreference,
  InvalidSchema,
  PragmaMismatch,
  UnsupportedMigration,
  AccountNotFound,
  BanAlreadyExists,
  InvalidStoredSecret,
  Encryption,
  InvalidCiphertext,
  SyncDeadlineExceeded,
  AuthRevisionClockExhausted,
  PointInitialization,
};

struct PersistenceError {
  PersistenceErrorKind kind = PersistenceErrorKind::Storage;
  SqliteError storage;     // Storage only
  std::string setting;     // PragmaMismatch only
  std::string expected;    // PragmaMismatch only
  std::string actual;      // PragmaMismatch only
  std::int64_t value = 0;  // the version of UnsupportedMigration

  static PersistenceError of(PersistenceErrorKind kind) {
    PersistenceError error;
    error.kind = kind;
    return error;
  }
  static PersistenceError from(SqliteError sqlite) {
    PersistenceError error;
    error.storage = std::move(sqlite);
    return error;
  }
  static PersistenceError pragma_mismatch(std::string setting, std::string expected,
                                          std::string actual);
  static PersistenceError unsupported_migration(std::int64_t version);

  bool is(PersistenceErrorKind k) const { return kind == k; }
  // Storage holding the "no row" condition of a single-row query.
  bool is_no_row() const {
    return kind == PersistenceErrorKind::Storage && storage.kind == SqliteErrorKind::NoRow;
  }
};

// The display text: "persistent storage failed", "database schema is
// invalid", "database PRAGMA journal_mode mismatch: expected wal, actual
// delete", ...
std::string describe(const PersistenceError& error);

// For log lines: the display text, except for Storage, where it is SQLite's
// message (or the code's description) followed by " (code N)", or the
// layer's own description of a non-SQLite condition.
std::string persistence_error_detail(const PersistenceError& error);

template <typename T>
using PersistenceResult = std::expected<T, PersistenceError>;

// Lifts an SQLite-layer result into a PersistenceResult (Storage).
template <typename T>
PersistenceResult<T> lift(SqliteResult<T> result) {
  if (!result) return std::unexpected(PersistenceError::from(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The authentication revision counter shared by every copy of a handle.
// Writers of accounts, access policy and settings advance it around their
// transactions under `mutex`. The value is written only under `mutex` and is
// read without it (the mutex is held through whole transactions, so a reader
// that only wants to know whether the value moved must not wait for them).
struct AuthRevisionClock {
  std::mutex mutex;
  std::atomic<std::uint64_t> value{0};
};

struct MainDatabase {
  std::filesystem::path path;
  std::shared_ptr<AuthRevisionClock> auth_revision_clock = std::make_shared<AuthRevisionClock>();
};

// Creates a handle for a path (normalised) with a fresh clock at 0.
MainDatabase make_main_database(const std::filesystem::path& path);

// Strips the verbatim drive prefix \\?\C: to C:; every other path unchanged.
std::filesystem::path normalize_database_path(const std::filesystem::path& path);

inline constexpr int kMainBusyTimeoutMillis = 5000;

// Whether an opening may create a missing file. Only the start's opening
// (open_and_migrate_main_database, for `init` and a new data root) does:
// once the server runs, a main.sqlite that was taken away must stay away
// rather than come back as a new, empty database.
enum class MissingDatabase : std::uint8_t { Refuse, Create };

// Opens read-write with foreign keys on, WAL journaling and normal
// synchronisation, the last two read back. A missing file is not created:
// the opening fails (SQLite's "unable to open database file").
PersistenceResult<Connection> open_main_database(const MainDatabase& database);
// The same for a bare path; used where no handle exists yet.
PersistenceResult<Connection> open_main_database_file(const std::filesystem::path& path,
                                                      MissingDatabase missing = MissingDatabase::Refuse);

enum class TransactionMode : std::uint8_t { Deferred, Immediate };

// An open transaction. Dropping it without a successful commit rolls back
// when the connection is still inside a transaction; that rollback's own
// outcome is ignored. Holds a reference to the connection, which must
// outlive it.
class Transaction {
 public:
  static PersistenceResult<Transaction> begin(Connection& connection, TransactionMode mode);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }
  bool is_open() const { return connection_ != nullptr; }

 private:
  friend PersistenceResult<void> commit_transaction(Transaction& transaction);
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void roll_back();

  Connection* connection_ = nullptr;
};

// "COMMIT". On failure the transaction is rolled back (when still open) and
// the COMMIT's error is returned. The guard is finished either way.
PersistenceResult<void> commit_transaction(Transaction& transaction);

// Rolls back when the connection is inside a transaction; ignores the outcome.
void roll_back_if_open(Connection& connection);

// Removes a database file and its "-wal" and "-shm" files when dropped while
// armed. Every removal is independent; failures (missing files) are ignored.
class RemoveDatabaseFiles {
 public:
  explicit RemoveDatabaseFiles(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveDatabaseFiles();
  RemoveDatabaseFiles(const RemoveDatabaseFiles&) = delete;
  RemoveDatabaseFiles& operator=(const RemoveDatabaseFiles&) = delete;

  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Removes the family now (same rules as the guard).
void remove_database_family(const std::filesystem::path& path);

}  // namespace brellix::persistence
