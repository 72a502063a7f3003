#include "persistence/main_database.h"

#include <cctype>
#include <system_error>

namespace brellix::persistence {

namespace {

std::string_view fixed_text(PersistenceErrorKind kind) {
  switch (kind) {
    case PersistenceErrorKind::Storage: return "persistent storage failed";
    case PersistenceErrorKind::InvalidAccountInput: return "invalid account input";
    case PersistenceErrorKind::InvalidPassword: return "invalid password";
    case PersistenceErrorKind::PasswordHash: return "password hashing failed";
    case PersistenceErrorKind::InvalidStoredAccount: return "invalid stored account";
    case PersistenceErrorKind::InvalidWallopPreference: return "invalid stored Wallop preference";
    case PersistenceErrorKind::InvalidSchema: return "database schema is invalid";
    case PersistenceErrorKind::PragmaMismatch: return "database PRAGMA mismatch";
    case PersistenceErrorKind::UnsupportedMigration: return "database migration version is newer than this binary";
    case PersistenceErrorKind::AccountNotFound: return "account not found";
    case PersistenceErrorKind::BanAlreadyExists: return "ban already exists";
    case PersistenceErrorKind::InvalidStoredSecret: return "invalid stored application secret";
    case PersistenceErrorKind::Encryption: return "encryption failed";
    case PersistenceErrorKind::InvalidCiphertext: return "invalid ciphertext";
    case PersistenceErrorKind::SyncDeadlineExceeded: return "link synchronization deadline exceeded";
    case PersistenceErrorKind::AuthRevisionClockExhausted:
      return "administrator authentication revision clock is exhausted";
    case PersistenceErrorKind::PointInitialization: return "point account initialization failed";
  }
  return "persistent storage failed";
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

PersistenceError PersistenceError::pragma_mismatch(std::string setting, std::string expected,
                                                   std::string actual) {
  auto error = PersistenceError::of(PersistenceErrorKind::PragmaMismatch);
  error.setting = std::move(setting);
  error.expected = std::move(expected);
  error.actual = std::move(actual);
  return error;
}

PersistenceError PersistenceError::unsupported_migration(std::int64_t version) {
  auto error = PersistenceError::of(PersistenceErrorKind::UnsupportedMigration);
  error.value = version;
  return error;
}

std::string describe(const PersistenceError& error) {
  switch (error.kind) {
    case PersistenceErrorKind::PragmaMismatch:
      return "database PRAGMA " + error.setting + " mismatch: expected " + error.expected +
             ", actual " + error.actual;
    case PersistenceErrorKind::UnsupportedMigration:
      return "database migration version " + std::to_string(error.value) +
             " is newer than this binary";
    default:
      return std::string(fixed_text(error.kind));
  }
}

std::string persistence_error_detail(const PersistenceError& error) {
  if (error.kind != PersistenceErrorKind::Storage) return describe(error);
  if (error.storage.kind == SqliteErrorKind::Sqlite) {
    return error.storage.description() + " (code " + std::to_string(error.storage.code) + ")";
  }
  return error.storage.description();
}

MainDatabase make_main_database(const std::filesystem::path& path) {
  return MainDatabase{normalize_database_path(path), std::make_shared<AuthRevisionClock>()};
}

std::filesystem::path normalize_database_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // \\?\X:...
  if (text.size() >= 6 && text[0] == '\\' && text[1] == '\\' && text[2] == '?' && text[3] == '\\' &&
      std::isalpha(static_cast<unsigned char>(text[4])) != 0 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

PersistenceResult<Connection> open_main_database(const MainDatabase& database) {
  return open_main_database_file(database.path);
}

PersistenceResult<Connection> open_main_database_file(const std::filesystem::path& path, MissingDatabase missing) {
  const int create = missing == MissingDatabase::Create ? kOpenCreate : 0;
  auto opened = Connection::open(path.native(), kOpenReadWrite | create | kOpenUri | kOpenNoMutex);
  if (!opened) return std::unexpected(PersistenceError::from(std::move(opened.error())));
  Connection connection = std::move(*opened);
  if (auto ok = connection.set_busy_timeout(kMainBusyTimeoutMillis); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  if (auto ok = connection.execute("PRAGMA foreign_keys = ON"); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  if (auto ok = connection.execute("PRAGMA journal_mode = WAL"); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  auto mode = query_optional_text(connection, "PRAGMA journal_mode");
  if (!mode) return std::unexpected(PersistenceError::from(std::move(mode.error())));
  const std::string actual_mode = mode->value_or("");
  if (!mode->has_value() || !equals_ignoring_ascii_case(actual_mode, "wal")) {
    return std::unexpected(PersistenceError::pragma_mismatch("journal_mode", "wal", actual_mode));
  }
  if (auto ok = connection.execute("PRAGMA synchronous = NORMAL"); !ok) {
    return std::unexpected(PersistenceError::from(std::move(ok.error())));
  }
  auto synchronous = query_int64(connection, "PRAGMA synchronous");
  if (!synchronous) return std::unexpected(PersistenceError::from(std::move(synchronous.error())));
  if (*synchronous != 1) {
    return std::unexpected(
        PersistenceError::pragma_mismatch("synchronous", "1", std::to_string(*synchronous)));
  }
  return connection;
}

// --------------------------------------------------------------- Transaction

PersistenceResult<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  auto begun = connection.execute_batch(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE"
                                                                           : "BEGIN DEFERRED");
  if (!begun) return std::unexpected(PersistenceError::from(std::move(begun.error())));
  return Transaction(connection);
}

Transaction::~Transaction() { roll_back(); }

void Transaction::roll_back() {
  if (connection_ != nullptr) {
    roll_back_if_open(*connection_);
    connection_ = nullptr;
  }
}

void roll_back_if_open(Connection& connection) {
  if (connection.in_transaction()) {
    (void)connection.execute_batch("ROLLBACK");
  }
}

PersistenceResult<void> commit_transaction(Transaction& transaction) {
  if (transaction.connection_ == nullptr) {
    return std::unexpected(PersistenceError::from(
        SqliteError{SqliteErrorKind::Sqlite, 21 /* misuse */, "no transaction is open"}));
  }
  auto committed = transaction.connection_->execute_batch("COMMIT");
  if (!committed) {
    transaction.roll_back();
    return std::unexpected(PersistenceError::from(std::move(committed.error())));
  }
  transaction.connection_ = nullptr;
  return {};
}

// ------------------------------------------------------------- file families

void remove_database_family(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(std::filesystem::path(path.native() + "-wal"), ignored);
  std::filesystem::remove(std::filesystem::path(path.native() + "-shm"), ignored);
}

RemoveDatabaseFiles::~RemoveDatabaseFiles() {
  if (armed_) remove_database_family(path_);
}

}  // namespace brellix::persistence
