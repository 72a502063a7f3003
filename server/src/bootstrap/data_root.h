// The data root as the server modes and the one-shot commands take it:
// checked, created, locked (one process per data root) and with its layout
// completed, or a start-up failure record that the caller prints as one
// JSON line. Used from the process's main thread or a blocking job; the
// held data root belongs to one owner.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "persistence/start_check.h"
#include "platform/data_root_lock.h"

namespace brellix::bootstrap {

// The four texts of a start-up failure, printed in this order.
struct StartupFailure {
  std::string stage;
  std::string path;
  std::string recovery;
  std::string source;
  bool operator==(const StartupFailure&) const = default;
};

StartupFailure new_startup_error(std::string_view stage, const std::filesystem::path& path,
                                 std::string_view recovery, std::string_view source);

// The failure of a data root that is not an absolute path.
StartupFailure relative_data_root_failure(const std::filesystem::path& root);

// The failure line of a main.sqlite that the start refuses or cannot open
// (stage "open-main-database"): the cause as its source and advice that
// fits it.
StartupFailure main_database_failure(const std::filesystem::path& path, const persistence::MainFileFailure& failure);

// main.sqlite opened for a start: looked at (nothing is written to a file
// that is refused), checked and migrated; with what the look found.
struct OpenedMainDatabase {
  persistence::MainDatabase database;
  persistence::MainFileFindings findings;
};
std::expected<OpenedMainDatabase, StartupFailure> open_main_database_at_start(const std::filesystem::path& path,
                                                                              persistence::CreateMissing create);

// The event line of a "-shm" found without its "-wal" (a log lost after an
// unclean stop), without its line feed.
std::string wal_missing_line(const std::filesystem::path& path);

// The display text of a persistence error.
std::string fmt_persistence_error(const persistence::PersistenceError& error);

struct HeldDataRoot {
  std::filesystem::path root;  // as given (absolute)
  platform::DataRootLock lock;

  std::filesystem::path main_database_path() const { return root / "main.sqlite"; }
};

// True when main.sqlite exists in the folder.
bool data_root_is_initialized(const std::filesystem::path& root);

// Checks the path, creates the last folder, waits up to five seconds for
// the lock and completes the layout (backups, logs, state).
std::expected<HeldDataRoot, StartupFailure> acquire_data_root_lock(const std::filesystem::path& root,
                                                                   const platform::LockWaitClock& clock = {});

// The same for a data root that must already hold main.sqlite; the lock is
// tried once and nothing is created but the missing layout folders.
std::expected<HeldDataRoot, StartupFailure> open_existing_data_root(const std::filesystem::path& root);

}  // namespace brellix::bootstrap
