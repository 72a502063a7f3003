// The start's look at main.sqlite before anything opens it for writing:
// what stands at the path (a file, a directory, a dangling link), whether
// the folder and the file can be written, whether the file is an SQLite
// database at all, an undamaged one (a quick check bounded in time) and
// this server's own, and whether its write-ahead log was lost after an
// unclean stop. Nothing here writes to main.sqlite or its side files; a
// file that fails is left exactly as it was.
// Also the cause of a failure to open or migrate the file, so that the
// start-up failure line can name it.
// Used by the start of `serve`, `init` and `reset-admin-password` (entry/),
// on one thread (a blocking job) while the data-root lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "persistence/main_database.h"

namespace brellix::persistence {

enum class MainFileProblem : std::uint8_t {
  Missing,         // no main.sqlite, or one with no objects, in a data root that has held one (its backups are there)
  Directory,       // a directory stands where the file belongs
  NotRegularFile,  // a device, pipe or socket stands there
  DanglingLink,    // a symbolic link whose target does not exist
  Empty,           // 0 bytes and no write-ahead log that holds the database
  NotADatabase,    // not an SQLite database file
  Malformed,       // the quick check or SQLite found the file damaged
  Foreign,         // an SQLite database of another program
  ReadOnly,        // the file system or the file is read-only
  Permission,      // the server's user may not read or write the folder or file
  DiskFull,        // no space left on the data root's file system
  InvalidSchema,   // this server's database whose history or structure does not hold
  NewerSchema,     // written by a newer build of this server
  Other,           // any other failure; `detail` says what
};

struct MainFileFailure {
  MainFileProblem problem = MainFileProblem::Other;
  std::string detail;  // the underlying error's own text; may be empty
};

// What the look found in a file it accepts.
struct MainFileFindings {
  bool exists = false;         // main.sqlite was there (false: it is created now)
  bool wal_missing = false;    // its "-shm" was there without its "-wal"
  std::uint64_t bytes = 0;     // the size of main.sqlite
  bool check_complete = true;  // the quick check ran to its end within its time
};

// Whether a missing main.sqlite may be created: `init` always may; a
// start only in a data root that holds no backup generation.
enum class CreateMissing : std::uint8_t { Always, InFreshDataRoot };

// The time the look at a file may take, its quick check included: 1 s per
// GiB of the file, at least the floor, so that small files (up to a few
// MB) are checked whole. A larger file is checked as far as the time goes.
// The quick check itself always gets at least the floor, however long the
// steps before it took.
std::chrono::microseconds quick_check_budget(std::uint64_t bytes);
inline constexpr std::chrono::milliseconds kQuickCheckFloor{10};

// Looks at main.sqlite (`path`, in `data_root`) as described above.
std::expected<MainFileFindings, MainFileFailure> inspect_main_database_file(const std::filesystem::path& path,
                                                                             CreateMissing create);

// The cause of a failure of open_and_migrate_main_database, or of any
// later connection's opening, on `path`.
MainFileFailure classify_main_database_failure(const std::filesystem::path& path, const PersistenceError& error);

// The failure when `error` comes from the storage under `path` rather than
// from what the file holds: no space left, a read-only file system or
// file, missing permission, an I/O error. None for any other error.
std::optional<MainFileFailure> storage_failure(const std::filesystem::path& path, const PersistenceError& error);

// Runs PRAGMA quick_check on an open connection of `path`, interrupted once
// `budget` has passed. Success: whether it ran to its end; a damaged file
// is Malformed with SQLite's first finding.
std::expected<bool, MainFileFailure> bounded_quick_check(const std::filesystem::path& path, Connection& connection,
                                                        std::chrono::microseconds budget);

}  // namespace brellix::persistence
