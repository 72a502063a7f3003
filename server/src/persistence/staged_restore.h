// The staged restore of main.sqlite. While the server runs, stage_restore
// checks a candidate (a backup generation or an uploaded file), migrates it
// to the current schema in a working copy and leaves it as the single file
// state/pending-restore.sqlite. At the next start, before main.sqlite is
// opened, apply_pending_restore swaps it in, keeping the previous database
// as state/main-before-restore.sqlite until the new one has opened, with a
// way back at every step.
//
// stage_restore may be called from several blocking tasks at once: one
// module lock lets one staging run at a time, since all stagings share the
// working file name. apply_pending_restore runs once at start-up, before
// any other connection to main.sqlite exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "persistence/backup_generations.h"
#include "persistence/start_check.h"
#include "platform/file_sync.h"

namespace brellix::persistence::backup_restore {

// ------------------------------------------------------------- staging

// False when everything succeeded; true when the restore was staged but its
// audit record could not be written.
BackupResult<bool> stage_restore(const BackupContext& context, const std::filesystem::path& candidate,
                                 std::string_view actor);

// Checkpoints the database's WAL into the file, removes the side files and
// checks the result as a backup file would be checked.
BackupResult<void> make_standalone_database(MainDatabase database);

// One audit_events row with target "main.sqlite" and details "{}".
BackupResult<void> append_main_database_audit(const MainDatabase& database, std::string_view actor,
                                              std::string_view action, std::string_view outcome);

// -------------------------------------------------------------- the swap

enum class RestoreApplyErrorKind : std::uint8_t {
  Rejected,       // main.sqlite is as it was before
  Unrecoverable,  // main.sqlite could not be put back; the operator must look
};

struct RestoreApplyError {
  RestoreApplyErrorKind kind = RestoreApplyErrorKind::Rejected;
  std::string message;
  // Rejected only: the new database could not be opened because the
  // storage failed (no space, read-only, an I/O error). The staged copy is
  // back in state/pending-restore.sqlite, main.sqlite is as it was, and the
  // start cannot go on either way: it is refused with this cause.
  std::optional<MainFileFailure> storage;

  static RestoreApplyError rejected(std::string message) {
    return {RestoreApplyErrorKind::Rejected, std::move(message), std::nullopt};
  }
  static RestoreApplyError unrecoverable(std::string message) {
    return {RestoreApplyErrorKind::Unrecoverable, std::move(message), std::nullopt};
  }
};

template <typename T>
using RestoreApplyResult = std::expected<T, RestoreApplyError>;

// The file renames of the swap go through this; a test replaces it to fail
// or stop at a chosen rename. The default renames, replacing the target.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file or a folder to the disk (platform::sync_path by default).
// Each rename of the swap syncs the file before it and both folders after
// it, so that a power loss keeps the swap as far as it went; a test
// replaces it to record the order.
using SyncPath = std::function<std::error_code(const std::filesystem::path& path)>;

// Why the step after the swap failed: its text, and the database error
// behind it where there is one (it tells a full or read-only disk from a
// refused database).
struct RestoreStepError {
  std::string message;
  std::optional<PersistenceError> cause;
};

// Runs on the newly opened and migrated database; a failure undoes the
// swap. Start-up passes confirm_restored_database.
using AfterRestoreStep = std::function<std::expected<void, RestoreStepError>(const MainDatabase&)>;

// The start-up step: the schema is at the current version, and the audit
// record "system" / "database.restore.applied" / "success" is written.
std::expected<void, RestoreStepError> confirm_restored_database(MainDatabase database);

struct RestoreApplyOptions {
  AfterRestoreStep after_open = [](const MainDatabase& database) { return confirm_restored_database(database); };
  RenameFile rename = rename_file;
  SyncPath sync = platform::sync_path;
};

// False: nothing pending; true: applied. Before anything else, a data root
// left without main.sqlite by an interrupted swap gets its previous
// database back from state/main-before-restore.sqlite.
RestoreApplyResult<bool> apply_pending_restore(const std::filesystem::path& data_root,
                                               const RestoreApplyOptions& options = {});

// Renames the family of `from` (file, -wal, -shm) onto that of `to`, undoing
// on failure; returns whether anything moved.
RestoreApplyResult<bool> move_database_family(const std::filesystem::path& from, const std::filesystem::path& to,
                                              const RenameFile& rename = rename_file);

// Brings the previous main database back; every failure is Unrecoverable.
RestoreApplyResult<void> restore_previous_main(const std::filesystem::path& before, const std::filesystem::path& main,
                                               bool moved, const RenameFile& rename = rename_file);

// "replacement failed: " + message + "; cleanup failed: " + the error's text.
std::string combine_failure_texts(std::string_view message, const BackupError& error);

}  // namespace brellix::persistence::backup_restore
