#include "bootstrap/data_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "persistence/migrations.h"
#include "platform/system.h"

namespace brellix::bootstrap {
namespace {

constexpr std::string_view kAbsoluteRecovery =
    "provide an absolute data root path (--data-root for serve and reset-admin-password, --data-dir for init)";
constexpr std::string_view kReadOnlyRecovery =
    "make the data root writable (remount it read-write) and retry; do not move main.sqlite aside";
constexpr std::string_view kSidecarSuffixes[] = {"-wal", "-shm", "-journal"};

std::expected<void, StartupFailure> complete_layout(const std::filesystem::path& root) {
  const std::filesystem::path main = root / "main.sqlite";
  std::error_code code;
  if (!std::filesystem::exists(main, code)) {
    for (std::string_view suffix : kSidecarSuffixes) {
      std::filesystem::path sidecar = root / ("main.sqlite" + std::string(suffix));
      if (std::filesystem::exists(sidecar, code)) {
        return std::unexpected(new_startup_error("inspect-data-root-layout", sidecar,
                                                 "move the leftover file aside; its main.sqlite is not in this data root",
                                                 "main.sqlite sidecar exists without main.sqlite"));
      }
    }
  }
  for (std::string_view name : {"backups", "logs", "state"}) {
    const std::filesystem::path folder = root / name;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      const int error = errno;
      return std::unexpected(new_startup_error("create-data-root-layout", folder,
                                               error == EROFS ? kReadOnlyRecovery
                                                              : "correct the path or permissions and retry",
                                               std::strerror(error)));
    }
  }
  return {};
}

// A lock file that cannot be opened on a read-only file system (a disk the
// kernel remounted after an error, a read-only mount) is no other process's
// doing: the advice is the read-only data root's.
StartupFailure lock_failure(const std::filesystem::path& root, const platform::DataRootLockError& error,
                            std::string_view recovery) {
  if (error.code == EROFS) recovery = kReadOnlyRecovery;
  return new_startup_error("acquire-data-root-lock", root, recovery, platform::describe(error));
}

}  // namespace

StartupFailure new_startup_error(std::string_view stage, const std::filesystem::path& path,
                                 std::string_view recovery, std::string_view source) {
  return StartupFailure{std::string(stage), path.string(), std::string(recovery), std::string(source)};
}

StartupFailure main_database_failure(const std::filesystem::path& path, const persistence::MainFileFailure& failure) {
  using Problem = persistence::MainFileProblem;
  constexpr std::string_view kRestore = "restore a backup generation as main.sqlite (see the README)";
  const auto with_detail = [&failure](std::string_view cause) {
    return failure.detail.empty() ? std::string(cause) : std::string(cause) + ": " + failure.detail;
  };
  std::string source;
  std::string recovery;
  switch (failure.problem) {
    case Problem::Missing:
      source = "main.sqlite is missing from a data root that holds backups";
      recovery = std::string(kRestore) + ", or give an empty folder to start a new data root";
      break;
    case Problem::Directory:
      source = "main.sqlite is a directory, not a database file";
      recovery = "put the database file back in place of the directory, or " + std::string(kRestore);
      break;
    case Problem::NotRegularFile:
      source = with_detail("main.sqlite is not a regular file");
      recovery = "put the database file back in its place, or " + std::string(kRestore);
      break;
    case Problem::DanglingLink:
      source = with_detail("main.sqlite is a symbolic link to a missing file");
      recovery = "bring back the file the link points to or correct the link, or " + std::string(kRestore);
      break;
    case Problem::Empty:
      source = "main.sqlite is empty (0 bytes)";
      recovery = std::string(kRestore) + "; for a new data root, delete the empty file and retry";
      break;
    case Problem::NotADatabase:
      source = with_detail("main.sqlite is not an SQLite database");
      recovery = std::string(kRestore) + "; the file was left as it is";
      break;
    case Problem::Malformed:
      source = with_detail("main.sqlite is damaged");
      recovery = std::string(kRestore) + "; the damaged file was left as it is";
      break;
    case Problem::Foreign:
      source = "main.sqlite is another program's database, not this server's";
      recovery = "give the data root that holds this server's main.sqlite, or move the other program's file out of "
                 "this data root";
      break;
    case Problem::ReadOnly:
      source = with_detail("data root is read-only");
      recovery = kReadOnlyRecovery;
      break;
    case Problem::Permission:
      source = with_detail("permission denied");
      recovery = "give the server's user read and write access to the data root and its main.sqlite files and retry; "
                 "do not move main.sqlite aside";
      break;
    case Problem::DiskFull:
      source = with_detail("disk is full");
      recovery = "free space on the disk that holds the data root and retry; do not move main.sqlite aside";
      break;
    case Problem::InvalidSchema:
      source = failure.detail.empty() ? std::string("database schema is invalid") : failure.detail;
      recovery = std::string(kRestore);
      break;
    case Problem::NewerSchema:
      source = failure.detail;
      recovery = "run the newer Brellix build that wrote this database, or " + std::string(kRestore);
      break;
    case Problem::Other:
      source = with_detail("persistent storage failed");
      recovery = "correct the cause above and retry; if main.sqlite itself is at fault, " + std::string(kRestore);
      break;
  }
  return new_startup_error("open-main-database", path, recovery, source);
}

std::expected<OpenedMainDatabase, StartupFailure> open_main_database_at_start(const std::filesystem::path& path,
                                                                              persistence::CreateMissing create) {
  auto findings = persistence::inspect_main_database_file(path, create);
  if (!findings) return std::unexpected(main_database_failure(path, findings.error()));
  auto database = persistence::open_and_migrate_main_database(path);
  if (!database) {
    return std::unexpected(
        main_database_failure(path, persistence::classify_main_database_failure(path, database.error())));
  }
  return OpenedMainDatabase{std::move(*database), *findings};
}

std::string wal_missing_line(const std::filesystem::path& path) {
  return "BRELLIX_MAIN_WAL_MISSING wal=" + path.string() + "-wal shm=" + path.string() +
         "-shm error=the write-ahead log is missing after an unclean stop; changes committed after the last "
         "checkpoint are lost";
}

StartupFailure relative_data_root_failure(const std::filesystem::path& root) {
  return new_startup_error("validate-data-root", root, kAbsoluteRecovery, "data root must be absolute");
}

std::string fmt_persistence_error(const persistence::PersistenceError& error) { return persistence::describe(error); }

bool data_root_is_initialized(const std::filesystem::path& root) {
  std::error_code code;
  return std::filesystem::is_regular_file(root / "main.sqlite", code);
}

std::expected<HeldDataRoot, StartupFailure> acquire_data_root_lock(const std::filesystem::path& root,
                                                                   const platform::LockWaitClock& clock) {
  if (!platform::is_absolute_path(root.native())) {
    return std::unexpected(relative_data_root_failure(root));
  }
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(
        new_startup_error("create-data-root", root, "correct the path or permissions and retry", std::strerror(errno)));
  }
  auto lock = platform::wait_for_data_root_lock(root, clock);
  if (!lock) {
    return std::unexpected(
        lock_failure(root, lock.error(), "close the other Brellix process or correct data-root permissions"));
  }
  if (auto layout = complete_layout(root); !layout) return std::unexpected(layout.error());
  return HeldDataRoot{root, std::move(*lock)};
}

std::expected<HeldDataRoot, StartupFailure> open_existing_data_root(const std::filesystem::path& root) {
  if (!platform::is_absolute_path(root.native())) {
    return std::unexpected(relative_data_root_failure(root));
  }
  if (!data_root_is_initialized(root)) {
    return std::unexpected(new_startup_error("validate-data-root", root,
                                             "specify a data root that contains main.sqlite (created by init or serve)",
                                             "data root is not initialized"));
  }
  auto lock = platform::try_lock_data_root(root);
  if (!lock) return std::unexpected(lock_failure(root, lock.error(), "stop the Brellix server that uses this data root first"));
  if (auto layout = complete_layout(root); !layout) return std::unexpected(layout.error());
  return HeldDataRoot{root, std::move(*lock)};
}

}  // namespace brellix::bootstrap
