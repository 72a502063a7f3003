#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "migration_fixture.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::build_fixture_at;
using testing::count_of;
using testing::stored_sql;
using testing::text_of;

class MigrationRunnerTest : public testing::FileDatabaseTest {
 protected:
  std::string file_bytes() {
    // Fold the WAL into the file so the comparison sees every change.
    {
      auto c = open();
      (void)c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MigrationRunnerTest, NewFileReachesVersion65WithNamedHistory) {
  auto database = open_and_migrate_main_database(path());
  ASSERT_TRUE(database) << persistence_error_detail(database.error());
  auto c = open();
  EXPECT_EQ(count_of(c, "PRAGMA user_version"), 65);
  auto rows = read_migration_history(c);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 65u);
  EXPECT_EQ(rows->front().checksum, "foundation-v1");
  EXPECT_EQ(rows->back().checksum, "user-online-rates-v65");
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].version, static_cast<std::int64_t>(i + 1));

  // Stored texts the checks compare byte for byte.
  struct Length {
    const char* name;
    std::size_t bytes;
  };
  constexpr Length kLengths[] = {{"admin_access_policy", 234}, {"metric_buckets", 728},
                                 {"metric_buckets_range", 93}, {"linked_servers", 993},
                                 {"server_link_settings", 735}, {"user_link_sync", 648},
                                 {"point_accounts", 146}};
  for (const auto& l : kLengths) EXPECT_EQ(stored_sql(c, l.name).size(), l.bytes) << l.name;
  EXPECT_TRUE(stored_sql(c, "admin_access_policy").starts_with("CREATE TABLE \"admin_access_policy\" ("));
  EXPECT_EQ(stored_sql(c, "app_settings").back(), ')');

  // Rows the migrations seed.
  EXPECT_EQ(text_of(c, "SELECT group_concat(scope || '=' || revision, ',') FROM (SELECT * FROM "
                       "admin_read_revisions ORDER BY scope)"),
            "bans=0,linked_servers=0,users=0");
  EXPECT_EQ(text_of(c, "SELECT singleton || ',' || exposure || ',' || password_configured FROM admin_access_policy"),
            "1,loopback,0");
  EXPECT_EQ(text_of(c, "SELECT group_concat(section || ':' || revision, ',') FROM (SELECT * FROM app_settings "
                       "ORDER BY section)"),
            "log_output:1,points:1");
  EXPECT_EQ(text_of(c, "SELECT json_value FROM app_settings WHERE section = 'points'").size(), 454u);
  EXPECT_EQ(text_of(c, "SELECT singleton || ',' || revision || ',' || allow_dynamic_create || ',' || "
                       "max_channels_per_user || ',' || max_channels_total || ',' || max_channel_public_bytes || "
                       "',' || anonymous_leech_identity || ',' || anonymous_user_cap FROM channel_runtime_policy"),
            "1,1,0,10,100,8192,1,1000");
  EXPECT_EQ(text_of(c, "SELECT singleton || ',' || revision FROM registered_channel_state"), "1,1");
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM server_link_settings WHERE id = 1 AND redirect_enabled = 0"), 1);
}

TEST_F(MigrationRunnerTest, CurrentDatabaseIsOnlyChecked) {
  ASSERT_TRUE(open_and_migrate_main_database(path()));
  {
    auto c = open();
    ASSERT_TRUE(c.execute_batch("UPDATE schema_migrations SET applied_at = 7"));
  }
  const std::string before = file_bytes();
  ASSERT_TRUE(open_and_migrate_main_database(path()));
  auto c = open();
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 7"), 65);
  c.close();
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(MigrationRunnerTest, FixturesAtEveryIntermediateVersionReach65) {
  for (std::int64_t version : {1, 16, 30, 40, 56, 62, 64}) {
    ::brellix::testing::TempDir dir;
    const auto file = dir.path() / "main.sqlite";
    {
      auto c = open_main_database_file(file, MissingDatabase::Create);
      ASSERT_TRUE(c);
      build_fixture_at(*c, version);
    }
    auto migrated = open_and_migrate_main_database(file);
    ASSERT_TRUE(migrated) << version << ": " << persistence_error_detail(migrated.error());
    auto c = open_main_database_file(file);
    ASSERT_TRUE(c);
    EXPECT_EQ(count_of(*c, "SELECT COUNT(*) FROM schema_migrations"), 65) << version;
    EXPECT_TRUE(verify_schema_after_version(*c, 65)) << version;
    EXPECT_TRUE(verify_database_file(file)) << version;
  }
}

TEST_F(MigrationRunnerTest, RefusesNewerDatabasesWithoutChange) {
  {
    auto c = open();
    ASSERT_TRUE(c.execute_batch("PRAGMA user_version = 66"));
  }
  std::string before = file_bytes();
  auto refused = open_and_migrate_main_database(path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "database migration version 66 is newer than this binary");
  EXPECT_EQ(file_bytes(), before);

  {
    auto c = open();
    ASSERT_TRUE(c.execute_batch(
        "PRAGMA user_version = 1; CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
        "NOT NULL, checksum TEXT NOT NULL); INSERT INTO schema_migrations VALUES (1, 0, 'foundation-v1'), (70, 0, "
        "'future')"));
  }
  refused = open_and_migrate_main_database(path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PersistenceErrorKind::UnsupportedMigration);
  EXPECT_EQ(refused.error().value, 70);
}

TEST_F(MigrationRunnerTest, UserVersionWithoutHistoryIsInvalid) {
  {
    auto c = open();
    ASSERT_TRUE(c.execute_batch("PRAGMA user_version = 3"));
  }
  auto refused = open_and_migrate_main_database(path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST_F(MigrationRunnerTest, EmptyHistoryTableIsANewDatabase) {
  {
    auto c = open();
    ASSERT_TRUE(c.execute_batch(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, checksum "
        "TEXT NOT NULL)"));
  }
  ASSERT_TRUE(open_and_migrate_main_database(path()));
  auto c = open();
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM schema_migrations"), 65);
}

TEST(MigrationHistory, RowsMustBeExactlyOneToUserVersion) {
  auto rows = [](std::initializer_list<std::pair<std::int64_t, std::string_view>> list) {
    std::vector<MigrationHistoryRow> out;
    for (auto [version, name] : list) out.push_back({version, std::string(name)});
    return out;
  };
  struct Case {
    std::int64_t user_version;
    std::vector<MigrationHistoryRow> rows;
    bool valid;
  };
  const Case cases[] = {
      {0, {}, true},
      {-1, {}, false},
      {3, rows({{1, "foundation-v1"}, {2, "app-settings-v2"}, {3, "protocol-locale-v3"}}), true},
      {3, rows({{1, "foundation-v1"}, {2, "app-settings-v2"}, {4, "registered-channels-v4"}}), false},
      {2, rows({{1, "foundation-v1"}, {2, "app-settings-v2"}, {3, "protocol-locale-v3"}}), false},
      {2, rows({{1, "foundation-v1"}, {2, "app-settings-v2x"}}), false},
      {1, rows({{1, "foundation-v"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_migration_rows(c.user_version, c.rows).has_value(), c.valid) << c.user_version;
  }
}

TEST_F(MigrationRunnerTest, FailureLaterInTheRunLeavesNothingBehind) {
  {
    auto c = open();
    // Version 41 creates this table, so the run fails there after 40 versions.
    ASSERT_TRUE(c.execute_batch("CREATE TABLE msgserv_messages (x)"));
  }
  auto failed = open_and_migrate_main_database(path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PersistenceErrorKind::Storage);
  auto c = open();
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema"), 1);
  EXPECT_EQ(count_of(c, "PRAGMA user_version"), 0);
}

TEST_F(MigrationRunnerTest, FailedBeginRollsBackNothing) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("BEGIN; CREATE TABLE callers_work (x)"));
  auto failed = run_main_migrations(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PersistenceErrorKind::Storage);
  EXPECT_TRUE(c.in_transaction());
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'callers_work'"), 1);
}

TEST(VerifyMigrationHistory, ReportsInvalidSchemaForVersionsOutsideTheRange) {
  for (int user_version : {0, 66}) {
    ::brellix::testing::TempDir dir;
    const auto file = dir.path() / "candidate.sqlite";
    {
      auto c = open_main_database_file(file, MissingDatabase::Create);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->execute_batch("PRAGMA user_version = " + std::to_string(user_version)));
    }
    auto verified = verify_database_file(file);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, PersistenceErrorKind::InvalidSchema) << user_version;
  }
}

TEST_F(MigrationRunnerTest, SchemaVersion) {
  {
    auto c = open();
    build_fixture_at(c, 30);
  }
  EXPECT_EQ(read_schema_version(path()).error().kind, PersistenceErrorKind::InvalidSchema);
  ASSERT_TRUE(open_and_migrate_main_database(path()));
  EXPECT_TRUE(read_schema_version(path()));
  EXPECT_EQ(read_schema_version(dir_.path() / "missing" / "x.sqlite").error().kind, PersistenceErrorKind::Storage);
}

}  // namespace
}  // namespace brellix::persistence
