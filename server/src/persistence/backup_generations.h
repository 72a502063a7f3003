// Backup generations of main.sqlite: self-contained copies in the data root's
// "backups" folder, written with SQLite's online backup, checked after
// writing and described by a JSON manifest beside each copy. Also the
// read-only way every generation, restore candidate and staged file is
// opened, the helpers that treat a database together with its side files,
// and BackupError, the failure of every backup and restore operation.
//
// This is the backup and restore module of the main database; it lives in
// its own namespace because a few of its helpers share names with the plain
// connection helpers of the persistence layer.
//
// Every operation is blocking file and SQLite work: run it on the blocking
// pool. Several may run at once (each generation carries its own nanosecond
// name); none keeps state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "persistence/main_database.h"
#include "persistence/sqlite.h"

namespace brellix::persistence::backup_restore {

// ---------------------------------------------------------------- errors

enum class BackupErrorKind : std::uint8_t { Io, Sqlite, Persistence, Manifest, InvalidInput, CheckpointBlocked };

// "backup io failed", ..., "backup checkpoint was blocked by an open connection".
std::string_view describe(BackupErrorKind kind);

// The kind and, for log lines only, its cause. Callers show the kind's text.
struct BackupError {
  BackupErrorKind kind = BackupErrorKind::Io;
  std::string cause;

  static BackupError of(BackupErrorKind kind, std::string cause = {}) { return {kind, std::move(cause)}; }
  static BackupError io(const std::error_code& code) { return {BackupErrorKind::Io, code.message()}; }
  static BackupError sqlite(const SqliteError& error) { return {BackupErrorKind::Sqlite, error.description()}; }
  static BackupError persistence(const PersistenceError& error) {
    return {BackupErrorKind::Persistence, persistence_error_detail(error)};
  }
  bool is(BackupErrorKind k) const { return kind == k; }
};

// The variant's text alone; the cause is never included.
std::string_view fmt_backup_error(const BackupError& error);

template <typename T>
using BackupResult = std::expected<T, BackupError>;

// ------------------------------------------------------------- the context

// One "audit.recorded" event for the operation log.
struct AuditEventRecord {
  std::string actor;
  std::string action;  // "database.backup.manual", "database.restore.stage"
  std::string target;  // "main.sqlite"
  std::string outcome; // "success"
};

// Hands an audit event to the operation log; the router assembly binds it
// to the operation-log recorder. Never fails towards the caller.
using AuditEventSink = std::function<void(const AuditEventRecord&)>;

struct BackupContext {
  AuditEventSink operation_log;  // empty when there is no operation log
  MainDatabase main_database;
  std::filesystem::path backups_folder;  // data root / "backups"
  std::filesystem::path state_folder;    // data root / "state"
};

BackupContext new_backup_context(const MainDatabase& database, const std::filesystem::path& data_root,
                                 AuditEventSink operation_log = {});

// ------------------------------------------------------------- manifests

inline constexpr std::string_view kSourceApp = "brellix-server";
inline constexpr std::string_view kSourceAppVersion = "1.1.6";

struct BackupManifest {
  std::uint32_t format_version = 1;
  std::int64_t schema_version = 0;
  std::string source_app;
  std::string created_at;  // YYYY-MM-DDTHH:MM:SSZ
  std::int64_t created_at_unix = 0;
  std::string source_app_version;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string integrity_check;
  std::string database_file;
  std::optional<std::uint64_t> registered_users;  // absent when unknown

  bool operator==(const BackupManifest&) const = default;
};

// Pretty JSON, two-space indentation, keys in manifest order,
// `registeredUsers` left out when unknown, no newline after the brace.
// The error is the JSON writer's message.
std::expected<std::string, std::string> write_backup_manifest(const BackupManifest& manifest);

// Reads one object (or the array form with the values in key order).
// Unknown members are skipped, `registeredUsers` may be absent or null, a
// repeated or missing member fails, only whitespace may follow.
std::expected<BackupManifest, std::string> read_backup_manifest(std::string_view json);

// ------------------------------------------------------------- generations

// "main-" + kind + "-" + Unix nanoseconds + ".sqlite".
std::string backup_generation_file_name(std::string_view kind, std::int64_t unix_nanoseconds);

// Writes a generation of the current main database under the kind
// ("manual", "hourly", "pre-restore", "pre-import"). A failure leaves no
// generation file or manifest behind.
BackupResult<BackupManifest> write_backup_generation(const BackupContext& context, std::string_view kind);

// Checks a database file (history, integrity "ok", version 65) and
// describes it; `name` becomes `databaseFile`.
BackupResult<BackupManifest> verify_backup_file(const std::filesystem::path& path, std::string_view name);

// The URI under which a file is opened read-only and immutable.
std::string readonly_snapshot_uri(std::string_view path_text);

// Opens read-only and immutable (no locks, no side files), with defensive
// mode on and the schema untrusted, since the file may come from outside.
SqliteResult<Connection> open_readonly_snapshot(const std::filesystem::path& path);

// Sets defensive mode on a connection to a file that came from outside and,
// for reading, switches trusted_schema off. A connection that migrates such
// a file keeps the schema trusted: the schema's own CHECK constraints call
// JSON functions that SQLite 3.40 refuses under an untrusted schema. Its
// history has been verified under an untrusted schema before.
enum class SchemaFunctions : std::uint8_t { Refused, Allowed };
SqliteResult<void> harden_untrusted_connection(Connection& connection,
                                               SchemaFunctions functions = SchemaFunctions::Refused);

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

// Registered users below level 5 in a database file; nullopt when unknown.
std::optional<std::uint64_t> count_registered_users(const std::filesystem::path& path);

// The valid generations in folder order. Fails only when the folder or one
// of its entries cannot be read; a missing folder lists as empty.
std::expected<std::vector<BackupManifest>, std::error_code> list_backup_generations(
    const std::filesystem::path& backups_folder);

// The start-up sweep of the backups folder, run before anything writes a
// generation. A generation file ("main-" kind "-" nanoseconds ".sqlite")
// without its manifest is what a backup cut off by a crash left, its
// "-wal", "-shm" and "-journal" with it, and so is the temporary file a
// manifest is written through ("." name ".json.tmp"). Side files beside a
// generation that has its manifest were left by readers (generations are
// only ever read immutable, which needs none). All of them are removed, with
// one event line per file; files of other names are left alone. Returns the
// removed names in folder order; fails only when the folder cannot be read
// (a missing folder has nothing to remove).
std::expected<std::vector<std::string>, std::error_code> remove_generation_leftovers(
    const std::filesystem::path& backups_folder);

// A bare file name of at least 7 bytes ending in ".sqlite".
bool is_backup_file_name(std::string_view name);

// The order of generations, newest first, that the hourly deduplication,
// the retention and the listing of the administration share: the
// manifest's `createdAtUnix`, then, within one second, the time in the
// file names ("main-" kind "-" nanoseconds ".sqlite"; a name without one
// comes after one with it), then the name itself, so that the order never
// depends on the order in which the folder yields its entries.
bool newer_generation(const BackupManifest& a, const BackupManifest& b);

// The retention keeps this many of the newest generations whatever their
// dates: a wall clock stepped forward (or a server that did not run for
// longer than the retention) must not leave the history with one
// generation.
inline constexpr std::size_t kAlwaysKeptGenerations = 3;

// The path of the valid generation of that name; InvalidInput when none.
BackupResult<std::filesystem::path> find_backup_generation(const std::filesystem::path& backups_folder,
                                                           std::string_view name);

std::filesystem::path backup_manifest_path(const std::filesystem::path& folder, std::string_view database_file);

// A "pre-import" generation written before an import is applied; returns its
// file name.
BackupResult<std::string> backup_before_import(const MainDatabase& database, const std::filesystem::path& data_root);

// --------------------------------------------------------- file families

// P, P-wal, P-shm (suffixes appended to the whole path text).
std::vector<std::filesystem::path> sqlite_side_file_paths(const std::filesystem::path& path);
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Each removal treats a missing file as success and stops at the first
// other failure.
std::expected<void, std::error_code> remove_database_family(const std::filesystem::path& path);
std::expected<void, std::error_code> remove_database_family_and_journal(const std::filesystem::path& path);
std::expected<void, std::error_code> remove_side_files(const std::filesystem::path& path);
std::expected<void, std::error_code> remove_side_and_journal_files(const std::filesystem::path& path);

// Which of P, P-wal, P-shm, P-journal exist (links not followed).
std::expected<std::vector<std::filesystem::path>, std::error_code> existing_database_files(
    const std::filesystem::path& path);

std::filesystem::path pending_restore_path(const std::filesystem::path& data_root);

// --------------------------------------------------------- single-row reads

SqliteResult<std::string> read_integrity_check_row(Connection& connection);
SqliteResult<std::int64_t> read_user_version_row(Connection& connection);
// The registered-user count statement with ?1 bound to `below_level`.
SqliteResult<std::int64_t> read_count_row(Connection& connection, std::string_view sql, std::int64_t value);
SqliteResult<std::optional<std::string>> read_settings_json_row(Connection& connection, std::string_view section);

struct CheckpointRow {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
};
SqliteResult<CheckpointRow> read_checkpoint_row(Connection& connection);


}  // namespace brellix::persistence::backup_restore
