#include "persistence/migrations.h"

#include <string>

#include "persistence/backup_generations.h"
#include "persistence/migration_catalogue.h"
#include "support/event_line.h"

namespace brellix::persistence {

namespace {

using Result = PersistenceResult<void>;

Result invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

PersistenceResult<std::int64_t> query_count(Connection& c, std::string_view statement) {
  return lift(query_int64(c, statement));
}

PersistenceResult<bool> query_truth(Connection& c, std::string_view statement) {
  auto value = query_int64(c, statement);
  if (!value) return std::unexpected(PersistenceError::from(std::move(value.error())));
  return *value != 0;
}

// The stored text of a schema object, or nullopt when there is none.
PersistenceResult<std::optional<std::string>> query_schema_sql(Connection& c, std::string_view statement) {
  auto text = query_optional_text(c, statement);
  if (!text) {
    if (text.error().kind == SqliteErrorKind::NoRow) return std::optional<std::string>{};
    return std::unexpected(PersistenceError::from(std::move(text.error())));
  }
  return std::move(*text);
}

PersistenceResult<std::optional<std::int64_t>> query_max_version(Connection& c) {
  auto statement = c.prepare("SELECT MAX(version) FROM schema_migrations");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::NoRow, 0, {}}));
  return lift(statement->column_optional_int64(0));
}

PersistenceResult<bool> history_table_present(Connection& c) {
  auto count = query_count(
      c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_migrations'");
  if (!count) return std::unexpected(std::move(count.error()));
  return *count == 1;
}

Result insert_history_row(Connection& c, std::int64_t version, std::string_view name) {
  auto statement =
      c.prepare("INSERT INTO schema_migrations (version, applied_at, checksum) VALUES (?1, unixepoch(), ?2)");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind(1, version); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->bind_text(2, name); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

Result migrate_in_transaction(Connection& c, MigrationRunState& state) {
  auto transaction = Transaction::begin(c, TransactionMode::Deferred);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  auto present = history_table_present(c);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) {
    auto max_version = query_max_version(c);
    if (!max_version) return std::unexpected(std::move(max_version.error()));
    if (max_version->has_value() && **max_version > kCurrentSchemaVersion) {
      return std::unexpected(PersistenceError::unsupported_migration(**max_version));
    }
  }
  auto user_version = read_user_version(c);
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  if (*user_version > kCurrentSchemaVersion) {
    return std::unexpected(PersistenceError::unsupported_migration(*user_version));
  }
  if (!*present && *user_version != 0) return invalid_schema();

  if (auto ok = run_statement(c,
                              "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                              "applied_at INTEGER NOT NULL, checksum TEXT NOT NULL)");
      !ok) {
    return ok;
  }
  if (auto ok = check_migration_history(c); !ok) return ok;

  if (*user_version == kCurrentSchemaVersion) {
    if (auto ok = verify_schema_after_version(c, kCurrentSchemaVersion); !ok) return ok;
    return commit_transaction(*transaction);
  }

  for (const auto& entry : migration_catalogue()) {
    auto checksum = read_migration_checksum(c, entry.version);
    if (!checksum) return std::unexpected(std::move(checksum.error()));
    if (!checksum->has_value()) {
      if (auto ok = entry.apply(c, state); !ok) return ok;
      if (auto ok = insert_history_row(c, entry.version, entry.name); !ok) return ok;
    }
    if (auto ok = verify_schema_after_version(c, entry.version); !ok) return ok;
  }
  if (auto ok = run_statement(c, "PRAGMA user_version = 65"); !ok) return ok;
  return commit_transaction(*transaction);
}

}  // namespace

PersistenceResult<std::int64_t> read_user_version(Connection& connection) {
  return query_count(connection, "PRAGMA user_version");
}

PersistenceResult<void> run_main_migrations(Connection& connection) {
  MigrationRunState state;
  // The transaction guard inside rolls back every failure after the begin; a
  // begin that fails leaves nothing of ours to roll back.
  auto migrated = migrate_in_transaction(connection, state);
  if (!migrated) return migrated;
  if (state.max_sessions_clamped) {
    support::write_event_line("BRELLIX_SETTINGS_MAX_SESSIONS_CLAMPED previous=" +
                              std::to_string(state.previous_max_sessions) + " ceiling=65535\n");
  }
  return {};
}

PersistenceResult<void> match_migration_rows(std::int64_t user_version,
                                             std::span<const MigrationHistoryRow> rows) {
  if (user_version < 0 || static_cast<std::uint64_t>(user_version) != rows.size()) return invalid_schema();
  if (rows.size() > migration_names.size()) return invalid_schema();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].version != static_cast<std::int64_t>(i + 1) || rows[i].checksum != migration_names[i]) {
      return invalid_schema();
    }
  }
  return {};
}

PersistenceResult<void> check_migration_history(Connection& connection) {
  auto user_version = read_user_version(connection);
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  if (*user_version > kCurrentSchemaVersion) {
    return std::unexpected(PersistenceError::unsupported_migration(*user_version));
  }
  auto rows = read_migration_history(connection);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return match_migration_rows(*user_version, *rows);
}

PersistenceResult<void> verify_migration_history(Connection& connection) {
  auto user_version = read_user_version(connection);
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  if (*user_version < 1 || *user_version > kCurrentSchemaVersion) return invalid_schema();
  auto present = history_table_present(connection);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return invalid_schema();
  auto rows = read_migration_history(connection);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return match_migration_rows(*user_version, *rows);
}

PersistenceResult<MainDatabase> open_and_migrate_main_database(const std::filesystem::path& path) {
  MainDatabase database = make_main_database(path);
  auto connection = open_main_database_file(database.path, MissingDatabase::Create);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto ok = run_main_migrations(*connection); !ok) return std::unexpected(std::move(ok.error()));
  return database;
}

PersistenceResult<void> verify_database_file(const std::filesystem::path& path) {
  auto connection = Connection::open(path.native(), kOpenReadOnly | kOpenNoMutex);
  if (!connection) return std::unexpected(PersistenceError::from(std::move(connection.error())));
  // The file may come from outside (a restore candidate): read it defensively.
  if (auto hardened = backup_restore::harden_untrusted_connection(*connection); !hardened) {
    return std::unexpected(PersistenceError::from(std::move(hardened.error())));
  }
  return verify_migration_history(*connection);
}

PersistenceResult<void> read_schema_version(const std::filesystem::path& path) {
  auto connection = open_main_database_file(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto user_version = read_user_version(*connection);
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  if (*user_version != kCurrentSchemaVersion) return invalid_schema();
  auto max_version = query_max_version(*connection);
  if (!max_version) return std::unexpected(std::move(max_version.error()));
  if (!max_version->has_value() || **max_version != kCurrentSchemaVersion) return invalid_schema();
  return {};
}

PersistenceResult<std::optional<std::string>> read_migration_checksum(Connection& connection,
                                                                      std::int64_t version) {
  auto statement = connection.prepare("SELECT checksum FROM schema_migrations WHERE version = ?1");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind(1, version); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  auto checksum = statement->column_text(0);
  if (!checksum) return std::unexpected(PersistenceError::from(std::move(checksum.error())));
  return std::optional<std::string>(std::move(*checksum));
}

PersistenceResult<bool> channel_bans_table_exists(Connection& c) {
  return query_truth(c, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'channel_bans')");
}

PersistenceResult<bool> friend_accounts_table_exists(Connection& c) {
  return query_truth(c,
                     "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'friend_accounts')");
}

PersistenceResult<bool> trigger_exists(Connection& c, std::string_view trigger) {
  auto statement = c.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = ?1)");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, trigger); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::unexpected(PersistenceError::from(SqliteError{SqliteErrorKind::NoRow, 0, {}}));
  return lift(statement->column_truth(0));
}

PersistenceResult<std::int64_t> count_guild_peers_tables(Connection& c) {
  return query_count(c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'guild_peers'");
}

PersistenceResult<std::int64_t> count_user_activity_tables(Connection& c) {
  return query_count(c, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'user_activity'");
}

PersistenceResult<std::int64_t> count_user_online_rates_tables(Connection& c) {
  return query_count(c,
                     "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'user_online_rates'");
}

PersistenceResult<std::optional<std::string>> read_user_link_sync_sql(Connection& c) {
  return query_schema_sql(c, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'user_link_sync'");
}

PersistenceResult<std::optional<std::string>> read_point_accounts_sql(Connection& c) {
  return query_schema_sql(c, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'point_accounts'");
}

PersistenceResult<std::int64_t> count_users(Connection& c) { return query_count(c, "SELECT COUNT(*) FROM users"); }

}  // namespace brellix::persistence
