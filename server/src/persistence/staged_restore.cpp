#include "persistence/staged_restore.h"

#include <mutex>

#include "persistence/migrations.h"
#include "support/event_line.h"

namespace brellix::persistence::backup_restore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPendingName = "pending-restore.sqlite";
constexpr std::string_view kBeforeName = "main-before-restore.sqlite";

// One staging at a time: every staging uses the same working file.
std::mutex staging_mutex;

bool exists_no_follow(const fs::path& path) {
  std::error_code code;
  const auto status = fs::symlink_status(path, code);
  return !code && status.type() != fs::file_type::not_found;
}

bool is_regular(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(path, code) && !code;
}

// Opens a file that came from outside for migration: the usual settings of
// main.sqlite, then defensive mode, so that nothing run on it can write the
// schema or corrupt the file directly.
PersistenceResult<Connection> open_untrusted_for_migration(const fs::path& path) {
  auto connection = open_main_database_file(path);
  if (!connection) return connection;
  if (auto hardened = harden_untrusted_connection(*connection, SchemaFunctions::Allowed); !hardened) {
    return std::unexpected(PersistenceError::from(std::move(hardened.error())));
  }
  return connection;
}

PersistenceResult<MainDatabase> open_and_migrate_untrusted(const fs::path& path) {
  MainDatabase database = make_main_database(path);
  auto connection = open_untrusted_for_migration(database.path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto migrated = run_main_migrations(*connection); !migrated) return std::unexpected(std::move(migrated.error()));
  return database;
}

std::string io_text(const std::error_code& code) { return code.message(); }

// The renames of the swap made durable: the file is synced before it moves,
// then the folder it went to and the one it left. A folder that cannot be
// synced once the rename is done is reported and the swap goes on, since
// the rename itself has happened and undoing it would need the same folder.
RenameFile durable_renames(const RestoreApplyOptions& options) {
  return [rename = options.rename, sync = options.sync](const fs::path& from, const fs::path& to) -> std::error_code {
    if (const std::error_code synced = sync(from); synced) return synced;
    if (const std::error_code moved = rename(from, to); moved) return moved;
    const fs::path target_folder = platform::containing_folder(to);
    const fs::path source_folder = platform::containing_folder(from);
    for (const fs::path* folder : {&target_folder, &source_folder}) {
      if (folder == &source_folder && source_folder == target_folder) break;
      if (const std::error_code synced = sync(*folder); synced) {
        support::write_event_line("BRELLIX_MAIN_RESTORE_SYNC_DEGRADED error=" + io_text(synced));
      }
    }
    return {};
  };
}

}  // namespace

// ------------------------------------------------------------- staging

namespace {

// The audit row in an immediate transaction of its own.
PersistenceResult<void> insert_main_database_audit(Connection& connection, std::string_view actor,
                                                   std::string_view action, std::string_view outcome) {
  auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto insert = connection.prepare(
      "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
      "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, 'main.sqlite', ?3, '{}')");
  if (!insert) return std::unexpected(PersistenceError::from(std::move(insert.error())));
  for (auto bound : {insert->bind_text(1, actor), insert->bind_text(2, action), insert->bind_text(3, outcome)}) {
    if (!bound) return std::unexpected(PersistenceError::from(std::move(bound.error())));
  }
  if (auto ran = insert->run(); !ran) return std::unexpected(PersistenceError::from(std::move(ran.error())));
  insert->reset();
  return commit_transaction(*transaction);
}

}  // namespace

BackupResult<void> append_main_database_audit(const MainDatabase& database, std::string_view actor,
                                              std::string_view action, std::string_view outcome) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(BackupError::persistence(connection.error()));
  if (auto inserted = insert_main_database_audit(*connection, actor, action, outcome); !inserted) {
    return std::unexpected(BackupError::of(BackupErrorKind::Sqlite, persistence_error_detail(inserted.error())));
  }
  return {};
}

BackupResult<void> make_standalone_database(MainDatabase database) {
  {
    auto connection = open_main_database(database);
    if (!connection) return std::unexpected(BackupError::persistence(connection.error()));
    auto checkpoint = read_checkpoint_row(*connection);
    if (!checkpoint) return std::unexpected(BackupError::sqlite(checkpoint.error()));
    if (checkpoint->busy != 0) return std::unexpected(BackupError::of(BackupErrorKind::CheckpointBlocked));
  }
  if (auto removed = remove_side_and_journal_files(database.path); !removed) {
    return std::unexpected(BackupError::io(removed.error()));
  }
  const std::string name = database.path.filename().string();
  if (name.empty()) return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, "no file name"));
  if (auto verified = verify_backup_file(database.path, name); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  if (auto removed = remove_side_and_journal_files(database.path); !removed) {
    return std::unexpected(BackupError::io(removed.error()));
  }
  return {};
}

BackupResult<bool> stage_restore(const BackupContext& context, const fs::path& candidate, std::string_view actor) {
  std::lock_guard lock(staging_mutex);
  if (!is_regular(candidate)) {
    return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, "restore source is missing"));
  }
  const fs::path pending = context.state_folder / kPendingName;
  const fs::path working = with_suffix(pending, ".tmp");
  std::error_code code;
  // A fresh data root has no state folder until the first staging.
  fs::create_directories(context.state_folder, code);
  if (code) return std::unexpected(BackupError::io(code));
  if (auto removed = remove_database_family(working); !removed) return std::unexpected(BackupError::io(removed.error()));

  RemoveDatabaseFiles working_guard(working);
  fs::copy_file(candidate, working, fs::copy_options::overwrite_existing, code);
  if (code) return std::unexpected(BackupError::io(code));

  if (!verify_database_file(working)) {
    return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, "migration history"));
  }
  auto migrated = open_and_migrate_untrusted(working);
  if (!migrated) {
    return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, persistence_error_detail(migrated.error())));
  }
  if (auto standalone = make_standalone_database(std::move(*migrated)); !standalone) {
    return std::unexpected(std::move(standalone.error()));
  }
  if (auto generation = write_backup_generation(context, "pre-restore"); !generation) {
    return std::unexpected(std::move(generation.error()));
  }
  if (auto removed = remove_database_family(pending); !removed) return std::unexpected(BackupError::io(removed.error()));
  // The staged file is on the disk before its name says it is staged, and
  // the name is on the disk before the staging is reported.
  if (const std::error_code synced = platform::sync_path(working); synced) {
    return std::unexpected(BackupError::io(synced));
  }
  fs::rename(working, pending, code);
  if (code) return std::unexpected(BackupError::io(code));
  working_guard.disarm();
  if (const std::error_code synced = platform::sync_path(context.state_folder); synced) {
    support::write_event_line("BRELLIX_DATABASE_RESTORE_DEGRADED error_id=restore-stage-sync-unavailable");
  }

  if (auto audited = append_main_database_audit(context.main_database, actor, "database.restore.stage", "success");
      !audited) {
    support::write_event_line("BRELLIX_DATABASE_RESTORE_DEGRADED error_id=restore-stage-audit-unavailable");
    return true;
  }
  if (context.operation_log) {
    context.operation_log(AuditEventRecord{std::string(actor), "database.restore.stage", "main.sqlite", "success"});
  }
  return false;
}

// -------------------------------------------------------------- the swap

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  std::error_code code;
  fs::rename(from, to, code);
  return code;
}

RestoreApplyResult<bool> move_database_family(const fs::path& from, const fs::path& to, const RenameFile& rename) {
  const auto sources = sqlite_side_file_paths(from);
  const auto targets = sqlite_side_file_paths(to);
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!exists_no_follow(sources[i])) continue;
    if (const std::error_code failed = rename(sources[i], targets[i]); failed) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (const std::error_code undo = rename(targets[*it], sources[*it]); undo) {
          return std::unexpected(RestoreApplyError::unrecoverable("move failed: " + io_text(failed) +
                                                                  "; rollback failed: " + io_text(undo)));
        }
      }
      return std::unexpected(RestoreApplyError::rejected(io_text(failed)));
    }
    moved.push_back(i);
  }
  return !moved.empty();
}

RestoreApplyResult<void> restore_previous_main(const fs::path& before, const fs::path& main, bool moved,
                                               const RenameFile& rename) {
  if (!moved) {
    return std::unexpected(
        RestoreApplyError::unrecoverable("replacement failed without a recoverable main database"));
  }
  auto back = move_database_family(before, main, rename);
  if (!back) return std::unexpected(RestoreApplyError::unrecoverable(std::move(back.error().message)));
  if (!*back) return std::unexpected(RestoreApplyError::unrecoverable("rollback database family is missing"));
  return {};
}

std::string combine_failure_texts(std::string_view message, const BackupError& error) {
  return "replacement failed: " + std::string(message) + "; cleanup failed: " + std::string(fmt_backup_error(error));
}

std::expected<void, RestoreStepError> confirm_restored_database(MainDatabase database) {
  if (auto version = read_schema_version(database.path); !version) {
    return std::unexpected(RestoreStepError{describe(version.error()), version.error()});
  }
  auto connection = open_main_database(database);
  if (!connection) {
    return std::unexpected(
        RestoreStepError{std::string(describe(BackupErrorKind::Persistence)), std::move(connection.error())});
  }
  if (auto inserted = insert_main_database_audit(*connection, "system", "database.restore.applied", "success");
      !inserted) {
    return std::unexpected(RestoreStepError{std::string(describe(BackupErrorKind::Sqlite)), std::move(inserted.error())});
  }
  return {};
}

namespace {

// After the new database failed for lack of storage: the staged copy goes
// back to its name, as it was staged, so that the next start with space
// (or a writable disk) applies it. The file is the verified copy when its
// digest is still the verified one; the side files the failed opening
// left then hold nothing it needs. Otherwise the opening changed the file,
// and the file goes back with its side files, which the next start names.
bool keep_staged_copy(const fs::path& main, const fs::path& pending, std::string_view verified_sha256,
                      const RenameFile& rename) {
  auto digest = sha256_file_hex(main);
  if (digest && *digest == verified_sha256) {
    if (!remove_side_and_journal_files(main)) return false;
    return !rename(main, pending);
  }
  auto moved = move_database_family(main, pending, rename);
  return moved && *moved;
}

}  // namespace

RestoreApplyResult<bool> apply_pending_restore(const fs::path& data_root, const RestoreApplyOptions& options) {
  const fs::path state = data_root / "state";
  const fs::path pending = state / kPendingName;
  const fs::path main = data_root / "main.sqlite";
  const fs::path before = state / kBeforeName;
  const std::string io_failed(describe(BackupErrorKind::Io));
  const RenameFile rename = durable_renames(options);

  // A swap that was cut off between moving main.sqlite away and bringing a
  // database back leaves only the previous one; put it back first.
  if (!exists_no_follow(main) && is_regular(before)) {
    auto recovered = move_database_family(before, main, rename);
    if (!recovered) return std::unexpected(RestoreApplyError::unrecoverable(std::move(recovered.error().message)));
    support::write_event_line("BRELLIX_MAIN_RESTORE_RECOVERED source=main-before-restore.sqlite");
  }

  if (!is_regular(pending)) return false;
  if (exists_no_follow(with_suffix(pending, "-wal")) || exists_no_follow(with_suffix(pending, "-shm"))) {
    return std::unexpected(RestoreApplyError::rejected("pending restore is not a standalone SQLite database"));
  }
  auto verified = verify_backup_file(pending, kPendingName);
  if (!verified) {
    return std::unexpected(RestoreApplyError::rejected(std::string(fmt_backup_error(verified.error()))));
  }
  if (!remove_side_files(pending)) return std::unexpected(RestoreApplyError::rejected(io_failed));
  if (!is_regular(main)) return std::unexpected(RestoreApplyError::unrecoverable("current main database is missing"));
  if (!remove_database_family(before)) return std::unexpected(RestoreApplyError::rejected(io_failed));

  auto moved = move_database_family(main, before, rename);
  if (!moved) return std::unexpected(std::move(moved.error()));

  if (const std::error_code failed = rename(pending, main); failed) {
    if (auto back = restore_previous_main(before, main, *moved, rename); !back) {
      return std::unexpected(std::move(back.error()));
    }
    return std::unexpected(RestoreApplyError::rejected(io_text(failed)));
  }

  std::string message;
  std::optional<PersistenceError> cause;
  auto opened = open_and_migrate_untrusted(main);
  if (!opened) {
    message = describe(opened.error());
    cause = std::move(opened.error());
  } else if (auto confirmed = options.after_open(*opened); !confirmed) {
    message = std::move(confirmed.error().message);
    cause = std::move(confirmed.error().cause);
  } else {
    if (auto cleaned = remove_database_family(before); !cleaned) {
      support::write_event_line("BRELLIX_MAIN_RESTORE_ROLLBACK_CLEANUP_DEGRADED error=" + io_failed);
    }
    return true;
  }

  // A full or read-only disk says nothing against the staged copy: it is
  // kept for the next start rather than removed as a refused database.
  std::optional<MainFileFailure> storage;
  if (cause) storage = storage_failure(main, *cause);
  if (storage && keep_staged_copy(main, pending, verified->sha256, rename)) {
    if (auto back = restore_previous_main(before, main, *moved, rename); !back) {
      return std::unexpected(std::move(back.error()));
    }
    auto refused = RestoreApplyError::rejected(std::move(message));
    refused.storage = std::move(storage);
    return std::unexpected(std::move(refused));
  }

  if (auto removed = remove_database_family(main); !removed) {
    return std::unexpected(RestoreApplyError::unrecoverable(
        combine_failure_texts(message, BackupError::io(removed.error()))));
  }
  if (auto back = restore_previous_main(before, main, *moved, rename); !back) {
    return std::unexpected(std::move(back.error()));
  }
  return std::unexpected(RestoreApplyError::rejected(std::move(message)));
}

}  // namespace brellix::persistence::backup_restore
