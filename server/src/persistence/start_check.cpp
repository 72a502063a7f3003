#include "persistence/start_check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "persistence/backup_generations.h"
#include "persistence/migrations.h"

namespace brellix::persistence {
namespace {

namespace fs = std::filesystem;

constexpr int kSqliteInterrupt = 9;
// How long an interrupted quick check takes to return, measured.
constexpr std::chrono::microseconds kInterruptLatency{2000};

MainFileFailure failure(MainFileProblem problem, std::string detail = {}) {
  return MainFileFailure{problem, std::move(detail)};
}

MainFileFailure from_errno(int error, const fs::path& what) {
  std::string detail = what.string() + ": " + std::strerror(error);
  switch (error) {
    case EROFS: return failure(MainFileProblem::ReadOnly, std::move(detail));
    case EACCES:
    case EPERM: return failure(MainFileProblem::Permission, std::move(detail));
    case ENOSPC:
    case EDQUOT: return failure(MainFileProblem::DiskFull, std::move(detail));
    case EISDIR: return failure(MainFileProblem::Directory, std::move(detail));
    default: return failure(MainFileProblem::Other, std::move(detail));
  }
}

fs::path side_file(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

// The lstat of a name: nullopt when nothing is there, the errno otherwise.
struct Presence {
  bool present = false;
  std::uint64_t bytes = 0;
  int error = 0;
};
Presence look_at(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return Presence{true, static_cast<std::uint64_t>(info.st_size), 0};
  return Presence{false, 0, errno == ENOENT ? 0 : errno};
}

// A data root that holds a backup generation has held a database.
bool holds_backup_generation(const fs::path& backups) {
  std::error_code code;
  for (fs::directory_iterator it(backups, code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("main-") && name.ends_with(".sqlite")) return true;
  }
  return false;
}

// The folder takes new side files; the name is writable when it exists.
std::expected<void, MainFileFailure> writable(const fs::path& folder, const std::vector<fs::path>& files) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::unexpected(from_errno(errno, folder));
  for (const auto& file : files) {
    if (!look_at(file).present) continue;
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(from_errno(errno, file));
    ::close(fd);
  }
  return {};
}

bool no_free_space(const fs::path& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && info.f_bavail == 0;
}

MainFileFailure classify_sqlite(const fs::path& path, const SqliteError& error, std::string detail) {
  const fs::path folder = path.parent_path();
  if (error.kind != SqliteErrorKind::Sqlite) return failure(MainFileProblem::Other, std::move(detail));
  switch (error.primary_code()) {
    case 11: return failure(MainFileProblem::Malformed, std::move(detail));     // SQLITE_CORRUPT
    case 26: return failure(MainFileProblem::NotADatabase, std::move(detail));  // SQLITE_NOTADB
    case 13: return failure(MainFileProblem::DiskFull, std::move(detail));      // SQLITE_FULL
    case 8: return failure(MainFileProblem::ReadOnly, std::move(detail));       // SQLITE_READONLY
    case 3:                                                                       // SQLITE_PERM
    case 23: return failure(MainFileProblem::Permission, std::move(detail));    // SQLITE_AUTH
    case 10:                                                                      // SQLITE_IOERR
    case 14: {                                                                    // SQLITE_CANTOPEN
      if (no_free_space(folder)) return failure(MainFileProblem::DiskFull, std::move(detail));
      auto can_write = writable(folder, {path, side_file(path, "-wal"), side_file(path, "-shm")});
      if (!can_write) {
        auto found = can_write.error();
        found.detail = std::move(detail);
        return found;
      }
      return failure(MainFileProblem::Other, std::move(detail));
    }
    default: return failure(MainFileProblem::Other, std::move(detail));
  }
}

MainFileFailure classify_storage(const fs::path& path, const SqliteError& error) {
  return classify_sqlite(path, error, persistence_error_detail(PersistenceError::from(error)));
}

// This server's database, a new empty one, or another program's.
enum class Ownership : std::uint8_t { Ours, Fresh, Foreign };

std::expected<Ownership, MainFileFailure> ownership(const fs::path& path, Connection& connection) {
  auto objects = query_int64(connection, "SELECT count(*) FROM sqlite_schema");
  if (!objects) return std::unexpected(classify_storage(path, objects.error()));
  auto history = query_int64(connection,
                             "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_migrations'");
  if (!history) return std::unexpected(classify_storage(path, history.error()));
  auto user_version = query_int64(connection, "PRAGMA user_version");
  if (!user_version) return std::unexpected(classify_storage(path, user_version.error()));
  auto application_id = query_int64(connection, "PRAGMA application_id");
  if (!application_id) return std::unexpected(classify_storage(path, application_id.error()));
  if (*user_version == 0 && *application_id == 0 && *objects == *history) {
    // Nothing in it, or the runner's history table alone with no row yet.
    if (*history == 0) return Ownership::Fresh;
    auto rows = query_int64(connection, "SELECT count(*) FROM schema_migrations");
    if (rows && *rows == 0) return Ownership::Fresh;
  }
  if (*history != 1) return Ownership::Foreign;
  // Every history this server writes begins with its first migration.
  auto first = read_migration_checksum(connection, 1);
  if (!first) {
    if (first.error().kind == PersistenceErrorKind::Storage && first.error().storage.kind == SqliteErrorKind::Sqlite &&
        first.error().storage.primary_code() != 1 /* SQLITE_ERROR: another table of that name */) {
      return std::unexpected(classify_storage(path, first.error().storage));
    }
    return Ownership::Foreign;
  }
  if (!first->has_value() || **first != migration_names[0]) return Ownership::Foreign;
  return Ownership::Ours;
}

}  // namespace

std::chrono::microseconds quick_check_budget(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  const auto scaled = std::chrono::microseconds(static_cast<std::int64_t>(bytes / kGiB * 1'000'000 +
                                                                          (bytes % kGiB) * 1'000'000 / kGiB));
  return std::max<std::chrono::microseconds>(scaled, kQuickCheckFloor);
}

std::expected<bool, MainFileFailure> bounded_quick_check(const fs::path& path, Connection& connection,
                                                        std::chrono::microseconds budget) {
  // PRAGMA quick_check walks every b-tree in one step of its statement; only
  // sqlite3_interrupt, which is safe from another thread, stops it inside.
  sqlite3* db = connection.native_handle();
  std::mutex mutex;  // guards finished
  std::condition_variable wake;
  bool finished = false;
  bool interrupted = false;  // written by the watchdog before it ends, read after the join
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, budget, [&] { return finished; })) {
      interrupted = true;
      sqlite3_interrupt(db);
    }
  });
  std::expected<bool, MainFileFailure> outcome = true;
  std::optional<SqliteError> error;
  std::string finding;
  {
    auto statement = connection.prepare("PRAGMA quick_check(1)");
    if (!statement) {
      error = statement.error();
    } else {
      auto row = statement->step();
      if (!row) {
        error = row.error();
      } else if (*row) {
        auto text = statement->column_text(0);
        finding = text ? *text : std::string("unreadable quick check result");
      }
    }
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    wake.notify_one();
    watchdog.join();
  }
  if (error) {
    if (error->kind == SqliteErrorKind::Sqlite && error->primary_code() == kSqliteInterrupt && interrupted) {
      return false;
    }
    return std::unexpected(classify_storage(path, *error));
  }
  if (finding != "ok") {
    // SQLite heads its findings with the schema's name on a line of its own.
    constexpr std::string_view kHead = "*** in database main ***\n";
    if (finding.starts_with(kHead)) finding.erase(0, kHead.size());
    std::replace(finding.begin(), finding.end(), '\n', ' ');
    return std::unexpected(failure(MainFileProblem::Malformed, finding));
  }
  return true;
}

std::expected<MainFileFindings, MainFileFailure> inspect_main_database_file(const fs::path& path,
                                                                             CreateMissing create) {
  const fs::path folder = path.parent_path();
  // The whole look, not only the quick check, keeps within the budget.
  const auto started = std::chrono::steady_clock::now();
  MainFileFindings findings;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(from_errno(errno, path));
    if (create == CreateMissing::InFreshDataRoot && holds_backup_generation(folder / "backups")) {
      return std::unexpected(failure(MainFileProblem::Missing));
    }
    if (auto ok = writable(folder, {}); !ok) return std::unexpected(ok.error());
    return findings;
  }
  if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(from_errno(errno, path));
    std::error_code code;
    const fs::path target = fs::read_symlink(path, code);
    return std::unexpected(failure(MainFileProblem::DanglingLink, path.string() + " -> " + target.string()));
  }
  if (S_ISDIR(info.st_mode)) return std::unexpected(failure(MainFileProblem::Directory, path.string()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure(MainFileProblem::NotRegularFile, path.string()));
  findings.exists = true;
  findings.bytes = static_cast<std::uint64_t>(info.st_size);

  const fs::path wal = side_file(path, "-wal");
  const fs::path shm = side_file(path, "-shm");
  const Presence wal_state = look_at(wal);
  const Presence shm_state = look_at(shm);
  if (wal_state.error != 0) return std::unexpected(from_errno(wal_state.error, wal));
  if (shm_state.error != 0) return std::unexpected(from_errno(shm_state.error, shm));
  if (auto ok = writable(folder, {path, wal, shm}); !ok) return std::unexpected(ok.error());
  findings.wal_missing = shm_state.present && !wal_state.present;
  // A new database in WAL mode may live wholly in its log until the first
  // checkpoint; without one a file of 0 bytes holds nothing.
  if (findings.bytes == 0 && wal_state.bytes == 0) return std::unexpected(failure(MainFileProblem::Empty));

  // Without a log the file alone is the database: it is read as an
  // immutable snapshot, which creates no side file. With one, the log is
  // read as well; a "-shm" that this reader creates is removed after it.
  std::string uri = backup_restore::readonly_snapshot_uri(normalize_database_path(path).generic_string());
  if (wal_state.present) uri.resize(uri.size() - std::string_view("&immutable=1").size());
  std::expected<MainFileFindings, MainFileFailure> result = findings;
  {
    auto connection = Connection::open(uri, kOpenReadOnly | kOpenUri | kOpenNoMutex);
    if (!connection) {
      result = std::unexpected(classify_storage(path, connection.error()));
    } else if (auto hardened = backup_restore::harden_untrusted_connection(*connection); !hardened) {
      result = std::unexpected(classify_storage(path, hardened.error()));
    }
    if (result) (void)connection->set_busy_timeout(kMainBusyTimeoutMillis);
    // No memory map: the check would be quicker, but unmapping what it
    // touched costs as much again, outside the time the check is given.
    if (result) {
      auto owner = ownership(path, *connection);
      if (!owner) {
        result = std::unexpected(owner.error());
      } else if (*owner == Ownership::Foreign) {
        result = std::unexpected(failure(MainFileProblem::Foreign));
      } else if (*owner == Ownership::Fresh && create == CreateMissing::InFreshDataRoot &&
                 holds_backup_generation(folder / "backups")) {
        // A database with nothing in it where backups show there was one:
        // the file was made again after the real one went (by a connection
        // of an older build, or by hand). It is refused as a missing file
        // would be, before a new schema, certificate and accounts go on it.
        result = std::unexpected(failure(MainFileProblem::Missing));
      }
    }
    if (result) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      // Whatever the opening took, the check itself gets the floor: on a
      // loaded machine the steps before it can use up a small file's whole
      // budget, and a damaged small file would then be taken unchecked.
      const auto left = std::max<std::chrono::microseconds>(
          quick_check_budget(findings.bytes) - spent - kInterruptLatency, kQuickCheckFloor);
      auto checked = bounded_quick_check(path, *connection, left);
      if (!checked) {
        result = std::unexpected(checked.error());
      } else {
        result->check_complete = *checked;
      }
    }
  }
  if (wal_state.present && !shm_state.present) {
    std::error_code ignored;
    fs::remove(shm, ignored);
  }
  return result;
}

std::optional<MainFileFailure> storage_failure(const fs::path& path, const PersistenceError& error) {
  if (error.kind != PersistenceErrorKind::Storage || error.storage.kind != SqliteErrorKind::Sqlite) return std::nullopt;
  const int code = error.storage.primary_code();
  constexpr int kIoError = 10;
  // SQLITE_PERM, SQLITE_READONLY, SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN, SQLITE_AUTH
  if (code != 3 && code != 8 && code != kIoError && code != 13 && code != 14 && code != 23) return std::nullopt;
  MainFileFailure found = classify_storage(path, error.storage);
  switch (found.problem) {
    case MainFileProblem::DiskFull:
    case MainFileProblem::ReadOnly:
    case MainFileProblem::Permission: return found;
    default: break;
  }
  if (code == kIoError) return found;
  return std::nullopt;
}

MainFileFailure classify_main_database_failure(const fs::path& path, const PersistenceError& error) {
  switch (error.kind) {
    case PersistenceErrorKind::Storage: return classify_storage(path, error.storage);
    case PersistenceErrorKind::InvalidSchema: return failure(MainFileProblem::InvalidSchema, describe(error));
    case PersistenceErrorKind::UnsupportedMigration: return failure(MainFileProblem::NewerSchema, describe(error));
    default: return failure(MainFileProblem::Other, describe(error));
  }
}

}  // namespace brellix::persistence
