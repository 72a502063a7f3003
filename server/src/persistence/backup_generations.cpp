#include "persistence/backup_generations.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "persistence/migrations.h"
#include "platform/desktop.h"
#include "platform/file_sync.h"
#include "support/crypto.h"
#include "support/event_line.h"
#include "support/time_text.h"
#include "support/unicode.h"

namespace brellix::persistence::backup_restore {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kBusyPause{10};
constexpr std::chrono::seconds kBusyLimit{30};
constexpr std::size_t kHashChunk = 65536;
// The operator console's virtual user has level 5 and is never counted.
constexpr std::int64_t kConsoleUserLevel = 5;

constexpr std::string_view kRegisteredUserCountSql =
    "SELECT COUNT(*) FROM users JOIN registration_presence ON registration_presence.user_id = users.id "
    "WHERE registration_presence.present = 1 AND users.level < ?1";

SqliteError sqlite_error_of(sqlite3* db, int code) {
  SqliteError error;
  error.kind = SqliteErrorKind::Sqlite;
  error.code = code;
  if (db != nullptr && sqlite3_errcode(db) == code) error.message = sqlite3_errmsg(db);
  return error;
}

// Copies the source's "main" schema into the destination's in one step,
// inside one read transaction on the source. A WAL reader keeps the
// snapshot of the moment its first read began while the server's writers go
// on, so the copy is that state and takes as long as reading the file takes,
// whatever the write load. (A copy in several steps restarts whenever
// another connection writes between two steps: under a steady load it never
// ends.) A busy or locked step is retried after 10 ms, for at most 30 s.
SqliteResult<void> copy_online(Connection& source, Connection& destination) {
  if (auto begun = source.execute_batch("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
  struct EndRead {
    Connection& connection;
    ~EndRead() { roll_back_if_open(connection); }
  } end_read{source};
  if (auto read = source.execute("SELECT count(*) FROM sqlite_schema"); !read) {
    return std::unexpected(std::move(read.error()));
  }

  sqlite3_backup* backup = sqlite3_backup_init(destination.native_handle(), "main", source.native_handle(), "main");
  if (backup == nullptr) {
    const int code = sqlite3_extended_errcode(destination.native_handle());
    return std::unexpected(sqlite_error_of(destination.native_handle(), code));
  }
  const auto give_up = std::chrono::steady_clock::now() + kBusyLimit;
  int step = SQLITE_OK;
  while (true) {
    step = sqlite3_backup_step(backup, -1);
    if (step == SQLITE_DONE) break;
    if ((step == SQLITE_BUSY || step == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    break;
  }
  const int finished = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return std::unexpected(sqlite_error_of(destination.native_handle(), step));
  if (finished != SQLITE_OK) return std::unexpected(sqlite_error_of(destination.native_handle(), finished));
  return {};
}

std::int64_t unix_nanoseconds_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return text;
}

std::expected<void, std::error_code> remove_each(const fs::path& path, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    std::error_code code;
    fs::remove(with_suffix(path, suffix), code);
    if (code && code != std::errc::no_such_file_or_directory) return std::unexpected(code);
  }
  return {};
}

// Every rule a listed manifest must meet besides parsing.
bool manifest_fields_acceptable(const BackupManifest& manifest) {
  return manifest.format_version == 1 && manifest.schema_version >= 1 &&
         manifest.schema_version <= kCurrentSchemaVersion && manifest.source_app == kSourceApp &&
         !manifest.source_app_version.empty() && manifest.integrity_check == "ok" &&
         is_backup_file_name(manifest.database_file);
}

bool manifest_matches_files(const fs::path& folder, const fs::path& manifest_path, const BackupManifest& manifest) {
  if (manifest_path.filename().native() != manifest.database_file + ".json") return false;
  std::error_code code;
  const fs::path canonical_folder = fs::canonical(folder, code);
  if (code) return false;
  const fs::path canonical_manifest = fs::canonical(manifest_path, code);
  if (code) return false;
  const fs::path database_path = folder / manifest.database_file;
  const fs::path canonical_database = fs::canonical(database_path, code);
  if (code) return false;
  if (canonical_manifest.parent_path() != canonical_folder || canonical_database.parent_path() != canonical_folder) {
    return false;
  }
  {
    auto snapshot = open_readonly_snapshot(database_path);
    if (!snapshot) return false;
    if (!verify_migration_history(*snapshot)) return false;
    auto version = read_user_version_row(*snapshot);
    if (!version || *version != manifest.schema_version) return false;
  }
  const auto size = fs::file_size(database_path, code);
  if (code || size != manifest.size_bytes) return false;
  auto digest = sha256_file_hex(database_path);
  return digest && *digest == manifest.sha256;
}

// Steps to the first row; no row is the NoRow condition.
SqliteResult<void> step_to_first_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError{SqliteErrorKind::NoRow, 0, {}});
  return {};
}

template <typename Read>
auto single_row(Connection& connection, std::string_view sql, int parameters, Read&& read)
    -> decltype(read(std::declval<Statement&>())) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto count = statement->expect_parameters(parameters); !count) return std::unexpected(std::move(count.error()));
  return read(*statement);
}

}  // namespace

// ---------------------------------------------------------------- errors

std::string_view describe(BackupErrorKind kind) {
  switch (kind) {
    case BackupErrorKind::Io: return "backup io failed";
    case BackupErrorKind::Sqlite: return "backup sqlite failed";
    case BackupErrorKind::Persistence: return "backup persistence failed";
    case BackupErrorKind::Manifest: return "backup manifest failed";
    case BackupErrorKind::InvalidInput: return "backup input is invalid";
    case BackupErrorKind::CheckpointBlocked: return "backup checkpoint was blocked by an open connection";
  }
  return "backup io failed";
}

std::string_view fmt_backup_error(const BackupError& error) { return describe(error.kind); }

BackupContext new_backup_context(const MainDatabase& database, const fs::path& data_root,
                                 AuditEventSink operation_log) {
  return BackupContext{std::move(operation_log), database, data_root / "backups", data_root / "state"};
}

// ------------------------------------------------------------- generations

std::string backup_generation_file_name(std::string_view kind, std::int64_t unix_nanoseconds) {
  return "main-" + std::string(kind) + "-" + std::to_string(unix_nanoseconds) + ".sqlite";
}

BackupResult<BackupManifest> write_backup_generation(const BackupContext& context, std::string_view kind) {
  std::error_code code;
  fs::create_directories(context.backups_folder, code);
  if (code) return std::unexpected(BackupError::io(code));

  const std::string file_name = backup_generation_file_name(kind, unix_nanoseconds_now());
  const fs::path generation_path = context.backups_folder / file_name;
  const fs::path manifest_path = backup_manifest_path(context.backups_folder, file_name);

  RemoveDatabaseFiles generation_guard(generation_path);
  auto fail = [&](BackupError error) -> BackupResult<BackupManifest> {
    std::error_code ignored;
    fs::remove(manifest_path, ignored);
    return std::unexpected(std::move(error));
  };

  {
    auto source = open_main_database(context.main_database);
    if (!source) return fail(BackupError::persistence(source.error()));
    auto destination =
        Connection::open(generation_path.native(), kOpenReadWrite | kOpenCreate | kOpenUri | kOpenNoMutex);
    if (!destination) return fail(BackupError::sqlite(destination.error()));
    if (auto copied = copy_online(*source, *destination); !copied) return fail(BackupError::sqlite(copied.error()));
  }

  auto manifest = verify_backup_file(generation_path, file_name);
  if (!manifest) return fail(std::move(manifest.error()));
  // The copy and its name are on the disk before the manifest lists them.
  for (const fs::path& synced : {generation_path, context.backups_folder}) {
    if (const std::error_code code = platform::sync_path(synced); code) return fail(BackupError::io(code));
  }
  auto bytes = write_backup_manifest(*manifest);
  if (!bytes) return fail(BackupError::of(BackupErrorKind::Manifest, bytes.error()));
  // The manifest is what lists the generation: a crash leaves the old one or
  // the whole new one, never a torn file.
  if (auto written = platform::write_file_durably(manifest_path, *bytes); !written) {
    return fail(BackupError::of(BackupErrorKind::Io, written.error()));
  }

  generation_guard.disarm();
  return manifest;
}

BackupResult<BackupManifest> verify_backup_file(const fs::path& path, std::string_view name) {
  {
    auto snapshot = open_readonly_snapshot(path);
    if (!snapshot) return std::unexpected(BackupError::sqlite(snapshot.error()));
    if (auto history = verify_migration_history(*snapshot); !history) {
      return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, describe(history.error())));
    }
    auto integrity = read_integrity_check_row(*snapshot);
    if (!integrity) return std::unexpected(BackupError::sqlite(integrity.error()));
    if (*integrity != "ok") return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, *integrity));
    auto version = read_user_version_row(*snapshot);
    if (!version) return std::unexpected(BackupError::sqlite(version.error()));
    if (*version != kCurrentSchemaVersion) {
      return std::unexpected(
          BackupError::of(BackupErrorKind::InvalidInput, "user_version " + std::to_string(*version)));
    }
  }
  std::error_code code;
  const auto size = fs::file_size(path, code);
  if (code) return std::unexpected(BackupError::io(code));
  auto digest = sha256_file_hex(path);
  if (!digest) return std::unexpected(BackupError::io(digest.error()));

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  BackupManifest manifest;
  manifest.format_version = 1;
  manifest.schema_version = kCurrentSchemaVersion;
  manifest.source_app = std::string(kSourceApp);
  manifest.created_at = support::format_rfc3339_utc(now);
  manifest.created_at_unix = support::unix_seconds(now);
  manifest.source_app_version = std::string(kSourceAppVersion);
  manifest.size_bytes = size;
  manifest.sha256 = std::move(*digest);
  manifest.integrity_check = "ok";
  manifest.database_file = std::string(name);
  manifest.registered_users = count_registered_users(path);
  return manifest;
}

std::string readonly_snapshot_uri(std::string_view path_text) {
  // Bytes that are not valid UTF-8 become U+FFFD, one per bad byte.
  const std::string text = support::decode_utf8_lossy(path_text);
  std::string escaped;
  escaped.reserve(text.size() + 32);
  for (char c : text) {
    switch (c) {
      case '\\': escaped += '/'; break;
      case ' ': escaped += "%20"; break;
      case '#': escaped += "%23"; break;
      case '%': escaped += "%25"; break;
      case '?': escaped += "%3f"; break;
      default: escaped += c; break;
    }
  }
  const std::string prefix = (!escaped.empty() && escaped.front() == '/') ? "file://" : "file:///";
  return prefix + escaped + "?mode=ro&immutable=1";
}

SqliteResult<void> harden_untrusted_connection(Connection& connection, SchemaFunctions functions) {
  sqlite3* db = connection.native_handle();
  int applied = 0;
  int code = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied);
  if (code == SQLITE_OK && applied != 1) code = SQLITE_ERROR;
  if (code == SQLITE_OK && functions == SchemaFunctions::Refused) {
    code = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied);
    if (code == SQLITE_OK && applied != 0) code = SQLITE_ERROR;
  }
  if (code != SQLITE_OK) return std::unexpected(sqlite_error_of(db, code));
  return {};
}

SqliteResult<Connection> open_readonly_snapshot(const fs::path& path) {
  const std::string uri = readonly_snapshot_uri(normalize_database_path(path).generic_string());
  auto connection = Connection::open(uri, kOpenReadOnly | kOpenUri | kOpenNoMutex);
  if (!connection) return connection;
  if (auto hardened = harden_untrusted_connection(*connection); !hardened) {
    return std::unexpected(std::move(hardened.error()));
  }
  return connection;
}

std::expected<std::string, std::error_code> sha256_file_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  support::Sha256Stream stream;
  std::vector<char> chunk(kHashChunk);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got > 0) stream.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  const auto digest = stream.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

std::optional<std::uint64_t> count_registered_users(const fs::path& path) {
  std::error_code code;
  if (!fs::is_regular_file(path, code) || code) return std::nullopt;
  auto snapshot = open_readonly_snapshot(path);
  if (!snapshot) return std::nullopt;
  auto count = read_count_row(*snapshot, kRegisteredUserCountSql, kConsoleUserLevel);
  if (!count || *count < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*count);
}

std::expected<std::vector<BackupManifest>, std::error_code> list_backup_generations(const fs::path& folder) {
  std::vector<BackupManifest> accepted;
  std::error_code code;
  (void)fs::status(folder, code);
  if (code || !fs::exists(folder, code)) return accepted;

  fs::directory_iterator entries(folder, code);
  if (code) return std::unexpected(code);
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    if (code) return std::unexpected(code);
    const fs::path& manifest_path = entries->path();
    if (manifest_path.extension().native() != ".json") continue;
    auto text = read_whole_file(manifest_path);
    if (!text) continue;
    auto manifest = read_backup_manifest(*text);
    if (!manifest || !manifest_fields_acceptable(*manifest)) continue;
    if (!manifest_matches_files(folder, manifest_path, *manifest)) continue;
    accepted.push_back(std::move(*manifest));
  }
  if (code) return std::unexpected(code);
  return accepted;
}

namespace {

constexpr std::array<std::string_view, 4> kGenerationKinds = {"manual", "hourly", "pre-restore", "pre-import"};
constexpr std::array<std::string_view, 3> kGenerationSideSuffixes = {"-wal", "-shm", "-journal"};

// The generation's own name when `name` is a generation file, one of its
// side files ("main-hourly-17...sqlite-wal" gives "main-hourly-17...sqlite")
// or the temporary file its manifest is written through
// (".main-hourly-17...sqlite.json.tmp").
std::optional<std::string_view> generation_of(std::string_view name) {
  std::string_view base = name;
  if (base.starts_with('.') && base.ends_with(".json.tmp")) {
    base.remove_prefix(1);
    base.remove_suffix(9);
  } else {
    for (std::string_view suffix : kGenerationSideSuffixes) {
      if (base.ends_with(suffix)) {
        base.remove_suffix(suffix.size());
        break;
      }
    }
  }
  std::string_view rest = base;
  if (!rest.starts_with("main-") || !rest.ends_with(".sqlite")) return std::nullopt;
  rest.remove_prefix(5);
  rest.remove_suffix(7);
  bool kind_found = false;
  for (std::string_view kind : kGenerationKinds) {
    if (rest.starts_with(kind) && rest.size() > kind.size() && rest[kind.size()] == '-') {
      rest.remove_prefix(kind.size() + 1);
      kind_found = true;
      break;
    }
  }
  if (!kind_found) return std::nullopt;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return base;
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> remove_generation_leftovers(const fs::path& folder) {
  std::vector<std::string> removed;
  std::error_code code;
  if (!fs::is_directory(folder, code)) return removed;

  std::vector<std::string> leftovers;
  fs::directory_iterator entries(folder, code);
  if (code) return std::unexpected(code);
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    if (code) return std::unexpected(code);
    const std::string name = entries->path().filename().string();
    const auto generation = generation_of(name);
    if (!generation) continue;
    std::error_code status_code;
    if (!fs::is_regular_file(entries->symlink_status(status_code)) || status_code) continue;
    const bool side_file = generation->size() != name.size();
    const bool has_manifest = fs::is_regular_file(backup_manifest_path(folder, *generation), status_code);
    if (side_file || !has_manifest) leftovers.push_back(name);
  }
  if (code) return std::unexpected(code);

  for (const std::string& name : leftovers) {
    std::error_code removal;
    if (fs::remove(folder / name, removal)) {
      support::write_event_line("BRELLIX_BACKUP_LEFTOVER_REMOVED file=" + name);
      removed.push_back(name);
    } else if (removal) {
      support::write_event_line("BRELLIX_BACKUP_LEFTOVER_REMOVAL_DEGRADED file=" + name + " error=" + removal.message());
    }
  }
  return removed;
}

bool is_backup_file_name(std::string_view name) {
  if (name.size() < 7 || !name.ends_with(".sqlite")) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // One path component, and that component is the whole text.
  const fs::path path(name);
  return path.filename().native() == name && name != "." && name != "..";
}

namespace {

// The decimal time of a generation name, without leading zeros; empty when
// the name does not end in "-" digits ".sqlite".
std::string_view name_time(std::string_view name) {
  constexpr std::string_view kExtension = ".sqlite";
  if (!name.ends_with(kExtension)) return {};
  name.remove_suffix(kExtension.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return {};
  std::string_view digits = name.substr(dash + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

bool newer_generation(const BackupManifest& a, const BackupManifest& b) {
  if (a.created_at_unix != b.created_at_unix) return a.created_at_unix > b.created_at_unix;
  const std::string_view a_time = name_time(a.database_file);
  const std::string_view b_time = name_time(b.database_file);
  if (a_time.empty() != b_time.empty()) return !a_time.empty();
  if (a_time.size() != b_time.size()) return a_time.size() > b_time.size();
  if (a_time != b_time) return a_time > b_time;
  return a.database_file > b.database_file;
}

BackupResult<fs::path> find_backup_generation(const fs::path& backups_folder, std::string_view name) {
  auto generations = list_backup_generations(backups_folder);
  if (!generations) return std::unexpected(BackupError::io(generations.error()));
  for (const auto& manifest : *generations) {
    if (manifest.database_file == name) return backups_folder / manifest.database_file;
  }
  return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, "no generation named " + std::string(name)));
}

fs::path backup_manifest_path(const fs::path& folder, std::string_view database_file) {
  return folder / (std::string(database_file) + ".json");
}

BackupResult<std::string> backup_before_import(const MainDatabase& database, const fs::path& data_root) {
  auto manifest = write_backup_generation(new_backup_context(database, data_root), "pre-import");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::move(manifest->database_file);
}

// --------------------------------------------------------- file families

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

std::vector<fs::path> sqlite_side_file_paths(const fs::path& path) {
  return {path, with_suffix(path, "-wal"), with_suffix(path, "-shm")};
}

std::expected<void, std::error_code> remove_database_family(const fs::path& path) {
  return remove_each(path, {"", "-wal", "-shm"});
}

std::expected<void, std::error_code> remove_database_family_and_journal(const fs::path& path) {
  return remove_each(path, {"", "-wal", "-shm", "-journal"});
}

std::expected<void, std::error_code> remove_side_files(const fs::path& path) {
  return remove_each(path, {"-wal", "-shm"});
}

std::expected<void, std::error_code> remove_side_and_journal_files(const fs::path& path) {
  return remove_each(path, {"-wal", "-shm", "-journal"});
}

std::expected<std::vector<fs::path>, std::error_code> existing_database_files(const fs::path& path) {
  std::vector<fs::path> found;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path candidate = with_suffix(path, suffix);
    std::error_code code;
    const auto status = fs::symlink_status(candidate, code);
    if (code && code != std::errc::no_such_file_or_directory) return std::unexpected(code);
    if (!code && status.type() != fs::file_type::not_found) found.push_back(candidate);
  }
  return found;
}

fs::path pending_restore_path(const fs::path& data_root) { return data_root / "state" / "pending-restore.sqlite"; }

// --------------------------------------------------------- single-row reads

SqliteResult<std::string> read_integrity_check_row(Connection& connection) {
  return single_row(connection, "PRAGMA integrity_check", 0, [](Statement& statement) -> SqliteResult<std::string> {
    if (auto row = step_to_first_row(statement); !row) return std::unexpected(std::move(row.error()));
    return statement.column_text(0);
  });
}

SqliteResult<std::int64_t> read_user_version_row(Connection& connection) {
  return single_row(connection, "PRAGMA user_version", 0, [](Statement& statement) -> SqliteResult<std::int64_t> {
    if (auto row = step_to_first_row(statement); !row) return std::unexpected(std::move(row.error()));
    return statement.column_int64(0);
  });
}

SqliteResult<std::int64_t> read_count_row(Connection& connection, std::string_view sql, std::int64_t value) {
  return single_row(connection, sql, 1, [value](Statement& statement) -> SqliteResult<std::int64_t> {
    if (auto bound = statement.bind(1, value); !bound) return std::unexpected(std::move(bound.error()));
    if (auto row = step_to_first_row(statement); !row) return std::unexpected(std::move(row.error()));
    return statement.column_int64(0);
  });
}

SqliteResult<std::optional<std::string>> read_settings_json_row(Connection& connection, std::string_view section) {
  return single_row(connection, "SELECT json_value FROM app_settings WHERE section = ?1", 1,
                    [section](Statement& statement) -> SqliteResult<std::optional<std::string>> {
                      if (auto bound = statement.bind_text(1, section); !bound) {
                        return std::unexpected(std::move(bound.error()));
                      }
                      if (auto row = step_to_first_row(statement); !row) {
                        return std::unexpected(std::move(row.error()));
                      }
                      return statement.column_optional_text(0);
                    });
}

SqliteResult<CheckpointRow> read_checkpoint_row(Connection& connection) {
  return single_row(connection, "PRAGMA wal_checkpoint(TRUNCATE)", 0,
                    [](Statement& statement) -> SqliteResult<CheckpointRow> {
                      if (auto row = step_to_first_row(statement); !row) {
                        return std::unexpected(std::move(row.error()));
                      }
                      CheckpointRow result;
                      auto busy = statement.column_int64(0);
                      if (!busy) return std::unexpected(std::move(busy.error()));
                      auto log = statement.column_int64(1);
                      if (!log) return std::unexpected(std::move(log.error()));
                      auto done = statement.column_int64(2);
                      if (!done) return std::unexpected(std::move(done.error()));
                      result.busy = *busy;
                      result.log_frames = *log;
                      result.checkpointed_frames = *done;
                      return result;
                    });
}

}  // namespace brellix::persistence::backup_restore
