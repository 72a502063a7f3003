// The migration runner of main.sqlite: 65 named migrations brought in order
// inside one transaction, each recorded in schema_migrations with its name,
// and the structure check of every version reached. Also the read-only
// checks of whole database files and the single-value queries the runner,
// the structure checks and the data-folder import use.
// Every function runs on the caller's thread; the runner uses only the
// connection it is given and takes no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "persistence/schema_pragmas.h"

namespace brellix::persistence {

inline constexpr std::int64_t kCurrentSchemaVersion = 65;

// Entry i belongs to version i + 1; the name is also the stored checksum.
extern const std::array<std::string_view, kCurrentSchemaVersion> migration_names;

// Normalises the path, opens the file (creating it when missing: this is
// the start's and the one-shot commands' opening, which decide beforehand
// whether a missing file may be made), migrates it and returns a new
// handle (its auth_revision_clock at 0).
PersistenceResult<MainDatabase> open_and_migrate_main_database(const std::filesystem::path& path);

// Opens the file read-only and hardened (it may come from outside; no
// pragmas, nothing created) and checks its migration history without
// changing it. The staged restore checks its candidate with it.
PersistenceResult<void> verify_database_file(const std::filesystem::path& path);

// Brings an open read-write connection without an open transaction to
// version 65: afterwards the database is either fully migrated and verified,
// or unchanged.
PersistenceResult<void> run_main_migrations(Connection& connection);

// Refuses a user version above 65 (UnsupportedMigration) and a history that
// is not exactly the rows 1..user_version with their names (InvalidSchema).
PersistenceResult<void> check_migration_history(Connection& connection);
PersistenceResult<void> match_migration_rows(std::int64_t user_version,
                                             std::span<const MigrationHistoryRow> rows);
// For files the server does not own yet (backups, restore candidates): a
// version outside 1..65 is InvalidSchema, never UnsupportedMigration.
PersistenceResult<void> verify_migration_history(Connection& connection);

// Success when the file is at version 65 by user_version and by history.
PersistenceResult<void> read_schema_version(const std::filesystem::path& path);

// The stored checksum of a version, or nullopt when it has no row.
PersistenceResult<std::optional<std::string>> read_migration_checksum(Connection& connection,
                                                                      std::int64_t version);

PersistenceResult<std::int64_t> read_user_version(Connection& connection);

// Single-value queries on the schema and its invariants.
PersistenceResult<bool> channel_bans_table_exists(Connection& connection);
PersistenceResult<bool> friend_accounts_table_exists(Connection& connection);
PersistenceResult<bool> trigger_exists(Connection& connection, std::string_view trigger);
PersistenceResult<std::int64_t> count_guild_peers_tables(Connection& connection);
PersistenceResult<std::int64_t> count_user_activity_tables(Connection& connection);
PersistenceResult<std::int64_t> count_user_online_rates_tables(Connection& connection);
PersistenceResult<std::optional<std::string>> read_user_link_sync_sql(Connection& connection);
PersistenceResult<std::optional<std::string>> read_point_accounts_sql(Connection& connection);
PersistenceResult<std::int64_t> count_users(Connection& connection);

// The structure check of one version (1..65); a version without a check
// succeeds at once. InvalidSchema on any deviation, Storage when a query
// cannot run. Reads only.
PersistenceResult<void> verify_schema_after_version(Connection& connection, std::int64_t version);

}  // namespace brellix::persistence
