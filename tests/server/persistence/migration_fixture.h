// Builds main.sqlite fixtures at an intermediate schema version by running
// the migration catalogue up to that version, as an older build would have
// left the file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "persistence/migration_catalogue.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence::testing {

// Applies the versions first..last on top of a fixture at first - 1.
inline void apply_versions(Connection& connection, std::int64_t first, std::int64_t last) {
  MigrationRunState state;
  ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(connection.execute(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
      "NULL, checksum TEXT NOT NULL)"));
  for (const auto& entry : migration_catalogue()) {
    if (entry.version < first) continue;
    if (entry.version > last) break;
    auto applied = entry.apply(connection, state);
    ASSERT_TRUE(applied) << "version " << entry.version << ": " << persistence_error_detail(applied.error());
    auto insert = connection.prepare(
        "INSERT INTO schema_migrations (version, applied_at, checksum) VALUES (?1, unixepoch(), ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, entry.version));
    ASSERT_TRUE(insert->bind_text(2, entry.name));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(connection.execute_batch("PRAGMA user_version = " + std::to_string(last)));
  ASSERT_TRUE(connection.execute_batch("COMMIT"));
}

inline void build_fixture_at(Connection& connection, std::int64_t version) {
  apply_versions(connection, 1, version);
}

inline std::int64_t count_of(Connection& connection, std::string_view sql) {
  auto value = query_int64(connection, sql);
  EXPECT_TRUE(value) << sql;
  return value.value_or(-1);
}

inline std::string text_of(Connection& connection, std::string_view sql) {
  auto value = query_optional_text(connection, sql);
  EXPECT_TRUE(value) << sql;
  return value ? value->value_or("<null>") : "<error>";
}

inline std::string stored_sql(Connection& connection, std::string_view name) {
  return text_of(connection, "SELECT sql FROM sqlite_schema WHERE name = '" + std::string(name) + "'");
}

// A test with one main.sqlite in a fresh folder.
class FileDatabaseTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "main.sqlite"; }
  Connection open() {
    auto connection = open_main_database_file(path(), MissingDatabase::Create);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }
  ::brellix::testing::TempDir dir_;
};

}  // namespace brellix::persistence::testing
