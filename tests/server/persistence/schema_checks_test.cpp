// Structure checks and the shape-dependent migration steps, on fixtures
// built at intermediate versions.
#include <gtest/gtest.h>

#include "migration_fixture.h"
#include "persistence/schema_pragmas.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::apply_versions;
using testing::build_fixture_at;
using testing::count_of;
using testing::stored_sql;
using testing::text_of;

class SchemaChecksTest : public testing::FileDatabaseTest {
 protected:
  void exec(std::string_view sql) {
    auto c = open();
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().description();
  }
  PersistenceResult<MainDatabase> migrate() { return open_and_migrate_main_database(path()); }
  void expect_invalid_schema() {
    auto migrated = migrate();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, PersistenceErrorKind::InvalidSchema);
  }
  // Rewrites a stored schema text in place, as a damaged or edited file would hold it.
  void tamper(std::string_view name, std::string_view from, std::string_view to) {
    auto c = open();
    ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = ON"));
    auto statement = c.prepare("UPDATE sqlite_master SET sql = replace(sql, ?1, ?2) WHERE name = ?3");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, from));
    ASSERT_TRUE(statement->bind_text(2, to));
    ASSERT_TRUE(statement->bind_text(3, name));
    ASSERT_TRUE(statement->run());
    ASSERT_TRUE(c.execute_batch("PRAGMA writable_schema = OFF"));
  }
  void insert_account(std::string_view hex_id, std::string_view name) {
    exec("INSERT INTO users VALUES (x'" + std::string(hex_id) + "', '" + std::string(name) + "', '" +
         std::string(name) + "', 1, 'h', 'normal', 1, 1, 100, 100, 'test')");
  }
};

TEST_F(SchemaChecksTest, TamperedStoredTextFailsTheFinalCheck) {
  ASSERT_TRUE(migrate());
  tamper("guild_peers", "port INTEGER", "port  INTEGER");
  expect_invalid_schema();
}

TEST_F(SchemaChecksTest, AccountWithoutLinkRecordFailsTheFinalCheck) {
  ASSERT_TRUE(migrate());
  exec("INSERT INTO users VALUES (x'01', 'a', 'a', 1, 'h', 'normal', 1, 1, 0, 0, '');"
       "INSERT INTO registration_presence VALUES (x'01', 1);"
       "INSERT INTO point_accounts VALUES (x'01', 0, 'now');"
       "INSERT INTO user_state VALUES (x'01', 'visible');"
       "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (x'01', 0, '', '')");
  ASSERT_TRUE(migrate());
  exec("DELETE FROM user_link_sync");
  expect_invalid_schema();
}

TEST_F(SchemaChecksTest, RevisionTriggerIsCheckedOnlyWhileMigrating) {
  ASSERT_TRUE(migrate());
  exec("DROP TRIGGER admin_read_users_after_insert");
  EXPECT_TRUE(migrate());

  ::brellix::testing::TempDir other;
  const auto file = other.path() / "main.sqlite";
  {
    auto c = open_main_database_file(file, MissingDatabase::Create);
    build_fixture_at(*c, 64);
    ASSERT_TRUE(c->execute_batch("DROP TRIGGER admin_read_users_after_insert"));
  }
  auto migrated = open_and_migrate_main_database(file);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST_F(SchemaChecksTest, PointsDocumentMustStayReadableAndValid) {
  struct Case {
    const char* document;
    bool accepted;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"([1])", false},
      {R"({"enabled":true})", false},
      {R"({"enabled":true,"initialGrant":10,"channelMessageCredit":7,"acceptedSearchCost":1,"transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":false,"negativeLimit":-1,"searchBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":10,"unit":"gb"},"combination":"or"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":20,"unit":"gb"},"combination":"or"}})", false},
      {R"({"enabled":true,"initialGrant":10,"channelMessageCredit":7,"acceptedSearchCost":1,"transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":false,"negativeLimit":0,"searchBlock":{"shareCount":{"enabled":false,"value":0},"shareSize":{"enabled":false,"value":10,"unit":"gb"},"combination":"or"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":20,"unit":"gb"},"combination":"or"}})", false},
      {R"({"enabled":false,"initialGrant":0,"channelMessageCredit":7,"acceptedSearchCost":1,"transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":true,"negativeLimit":5,"searchBlock":{"shareCount":{"enabled":true,"value":1},"shareSize":{"enabled":false,"value":10,"unit":"mb"},"combination":"and"},"browseQueueBlock":{"shareCount":{"enabled":false,"value":1000},"shareSize":{"enabled":false,"value":20,"unit":"gb"},"combination":"or"}})", true},
  };
  ASSERT_TRUE(migrate());
  for (const auto& c : cases) {
    auto connection = open();
    auto statement = connection.prepare("UPDATE app_settings SET json_value = ?1 WHERE section = 'points'");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, c.document));
    ASSERT_TRUE(statement->run());
    connection.close();
    EXPECT_EQ(migrate().has_value(), c.accepted) << c.document;
  }
}

// Rows written by an older build travel through every later conversion: the
// per-account and per-ban companion rows are filled from them, and the
// rebuilt tables keep their values.
TEST_F(SchemaChecksTest, ExistingRowsAreCarriedThroughTheConversions) {
  {
    auto c = open();
    build_fixture_at(c, 7);
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO users VALUES (x'01', 'Ann', 'ann', 1, 'h', 'normal', 2, 1, 111, 111, 'import'),"
        "(x'02', 'Bo', 'bo', 1, 'h', 'generated', 0, 0, 222, 222, '')"));
    apply_versions(c, 8, 15);
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO ban_entries VALUES (x'b1', 'nick', NULL, 't', NULL, 'spam');"
        "INSERT INTO linked_servers VALUES ('hub.example', 8888, 1, x'aa55')"));
    apply_versions(c, 16, 18);
    ASSERT_TRUE(c.execute_batch(
        "UPDATE server_link_settings SET hub_mode = 1;"
        "UPDATE linked_servers SET comment = 'main', reconnect_seconds = 5;"
        "UPDATE admin_access_policy SET exposure = 'external', password_configured = 1"));
  }
  auto migrated = migrate();
  ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
  auto c = open();
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT group_concat(hex(user_id) || generic_wallop_preference) FROM (SELECT * FROM user_state ORDER BY "
       "user_id)",
       "01visible,02visible"},
      {"SELECT group_concat(hex(user_id) || ':' || created || ':' || created_by || ':' || last_set_by || ':' || "
       "coalesce(password_ciphertext, 'null') || ':' || credential_encoding || ':' || last_ipv4 || ':' || "
       "coalesce(last_ipv6, 'null') || ':' || last_seen, ' ') FROM (SELECT * FROM user_link_sync ORDER BY user_id)",
       "01:111:import:import:null:raw:0:null:0 02:222:::null:raw:0:null:0"},
      {"SELECT group_concat(hex(user_id) || present) FROM (SELECT * FROM registration_presence ORDER BY user_id)",
       "011,021"},
      {"SELECT group_concat(hex(user_id) || ':' || balance) FROM (SELECT * FROM point_accounts ORDER BY user_id)",
       "01:0,02:0"},
      {"SELECT hex(ban_id) || ':' || coalesce(admin, 'null') || ':' || coalesce(banned_at, 'null') || ':' || "
       "last_attempt || ':' || using_value || ':' || tries FROM ban_link_sync",
       "B1:null:null:0::0"},
      {"SELECT hostname || ':' || port || ':' || reconnect_seconds || ':' || redirect_target || ':' || comment || "
       "':' || auth_mode || ':' || hex(remote_password_ciphertext) || ':' || alias || ':' || network_build FROM "
       "linked_servers",
       "hub.example:8888:5:1:main:password:AA55::19"},
      {"SELECT hub_mode || sync_bans || sync_registered || redirect_enabled || accept_remote_users || sync_blocks || "
       "max_direct_links || ':' || meta_ports FROM server_link_settings",
       "1110110:8875"},
      {"SELECT exposure || password_configured FROM admin_access_policy", "external1"},
  };
  for (const auto& k : cases) EXPECT_EQ(text_of(c, k.query), k.expected) << k.query;
}

TEST_F(SchemaChecksTest, UserStateFillRefusesAnAccountWithoutIdentifier) {
  {
    auto c = open();
    build_fixture_at(c, 7);
    ASSERT_TRUE(c.execute_batch("INSERT INTO users VALUES (NULL, 'x', 'x', 1, 'h', 'normal', 1, 1, 0, 0, '')"));
  }
  expect_invalid_schema();
  auto c = open();
  EXPECT_EQ(count_of(c, "PRAGMA user_version"), 7);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'user_state'"), 0);
}

TEST_F(SchemaChecksTest, PointAccountsRebuildKeepsBalances) {
  {
    auto c = open();
    build_fixture_at(c, 22);
  }
  insert_account("01", "a");
  exec("DROP TABLE point_accounts;"
       "CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES users(id), balance INTEGER NOT NULL, "
       "updated_at TEXT NOT NULL, extra TEXT);"
       "INSERT INTO point_accounts VALUES (x'01', 42, 't', 'x');"
       "CREATE TABLE point_transactions (id INTEGER)");
  {
    auto c = open();
    apply_versions(c, 23, 23);
    EXPECT_EQ(stored_sql(c, "point_accounts").size(), 146u);
    EXPECT_EQ(count_of(c, "SELECT balance FROM point_accounts"), 42);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'point_transactions%'"), 0);
  }
}

TEST_F(SchemaChecksTest, ChannelModesNeedBothColumnsOrNeither) {
  {
    auto c = open();
    build_fixture_at(c, 25);
  }
  exec("INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) VALUES "
       "('#a', 'hello', 0, 0, 0), ('#b', '', 0, 0, 1)");
  {
    auto c = open();
    apply_versions(c, 26, 26);
    EXPECT_EQ(text_of(c, "SELECT group_concat(name || is_topic_changeable) FROM registered_channels"), "#a1,#b0");
  }

  ::brellix::testing::TempDir other;
  const auto file = other.path() / "main.sqlite";
  {
    auto c = open_main_database_file(file, MissingDatabase::Create);
    build_fixture_at(*c, 25);
    ASSERT_TRUE(c->execute_batch("ALTER TABLE registered_channels ADD COLUMN is_moderated INTEGER NOT NULL "
                                 "DEFAULT 0 CHECK(is_moderated IN (0, 1))"));
  }
  auto migrated = open_and_migrate_main_database(file);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST_F(SchemaChecksTest, FriendTriggersAreCreatedOnlyWhenMissing) {
  {
    auto c = open();
    build_fixture_at(c, 27);
    ASSERT_TRUE(c.execute_batch(
        "CREATE TABLE friend_accounts (account_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE "
        "CASCADE);"
        "CREATE TRIGGER friend_accounts_after_insert AFTER INSERT ON friend_accounts BEGIN UPDATE "
        "admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END"));
    apply_versions(c, 28, 28);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'friend_accounts_after_%'"), 2);
  }
  EXPECT_TRUE(migrate());
}

TEST_F(SchemaChecksTest, RedirectRebuildKeepsLinksAndTriggers) {
  {
    auto c = open();
    build_fixture_at(c, 28);
    ASSERT_TRUE(c.execute_batch(
        "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, comment) VALUES "
        "('hub.example', 8888, 1, x'00', 'main')"));
    apply_versions(c, 29, 29);
    EXPECT_EQ(text_of(c, "SELECT hostname || redirect_target || comment FROM linked_servers"), "hub.example1main");
    EXPECT_EQ(count_of(c, "SELECT redirect_enabled FROM server_link_settings"), 0);
    EXPECT_EQ(stored_sql(c, "linked_servers").size(), 620u);
    EXPECT_EQ(stored_sql(c, "server_link_settings").size(), 326u);
    const auto before = count_of(c, "SELECT revision FROM admin_read_revisions WHERE scope = 'linked_servers'");
    ASSERT_TRUE(c.execute_batch("UPDATE linked_servers SET enabled = 0"));
    EXPECT_EQ(count_of(c, "SELECT revision FROM admin_read_revisions WHERE scope = 'linked_servers'"), before + 1);
  }
}

TEST_F(SchemaChecksTest, CredentialEncodingNeedsTheOriginalLinkSyncText) {
  {
    auto c = open();
    build_fixture_at(c, 29);
    EXPECT_EQ(stored_sql(c, "user_link_sync").size(), 521u);
  }
  tamper("user_link_sync", "password_ciphertext BLOB, ", "password_ciphertext BLOB,  ");
  expect_invalid_schema();
}

TEST_F(SchemaChecksTest, LastSeenUnificationKeepsTheLaterTime) {
  {
    auto c = open();
    build_fixture_at(c, 62);
  }
  insert_account("01", "early");
  insert_account("02", "late");
  exec("INSERT INTO user_state VALUES (x'01', 'visible'), (x'02', 'visible');"
       "INSERT INTO registration_presence VALUES (x'01', 1), (x'02', 1);"
       "INSERT INTO point_accounts VALUES (x'01', -5, 't'), (x'02', 3, 't');"
       "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by, last_seen) VALUES "
       "(x'01', 0, '', '', 100), (x'02', 0, '', '', 2000000000);"
       "INSERT INTO user_activity (user_id, last_visit_utc) VALUES "
       "(x'01', '2001-09-09T01:46:40Z'), (x'02', '2001-09-09T01:46:40Z')");
  ASSERT_TRUE(migrate());
  auto c = open();
  EXPECT_EQ(text_of(c, "SELECT group_concat(last_seen) FROM (SELECT last_seen FROM user_link_sync ORDER BY user_id)"),
            "1000000000,2000000000");
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'user_activity'"), 0);
  EXPECT_EQ(stored_sql(c, "user_link_sync").size(), 648u);
}

TEST_F(SchemaChecksTest, LastSeenUnificationSkipsWhatIsAlreadyDone) {
  {
    auto c = open();
    build_fixture_at(c, 62);
    ASSERT_TRUE(c.execute_batch("ALTER TABLE user_link_sync RENAME COLUMN last_ip TO last_ipv4;"
                                "ALTER TABLE user_link_sync ADD COLUMN last_ipv6 TEXT;"
                                "DROP TABLE user_activity"));
  }
  insert_account("01", "a");
  exec("INSERT INTO user_state VALUES (x'01', 'visible');"
       "INSERT INTO registration_presence VALUES (x'01', 1);"
       "INSERT INTO point_accounts VALUES (x'01', 0, 't');"
       "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by, last_seen, last_ipv4, last_ipv6) "
       "VALUES (x'01', 0, '', '', 5, 7, '::1')");
  auto migrated = migrate();
  ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
  auto c = open();
  EXPECT_EQ(text_of(c, "SELECT last_seen || ',' || last_ipv4 || ',' || last_ipv6 FROM user_link_sync"), "5,7,::1");
  EXPECT_EQ(stored_sql(c, "user_link_sync").size(), 648u);
}

TEST_F(SchemaChecksTest, NegativeBalancesBecomeZeroAndNegativeLimitIsAdded) {
  {
    auto c = open();
    build_fixture_at(c, 59);
  }
  insert_account("01", "a");
  exec("INSERT INTO user_state VALUES (x'01', 'visible');"
       "INSERT INTO user_activity (user_id) VALUES (x'01');"
       "INSERT INTO registration_presence VALUES (x'01', 1);"
       "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (x'01', 0, '', '');"
       "INSERT INTO point_accounts VALUES (x'01', -7, 'old');"
       "UPDATE app_settings SET json_value = json_remove(json_value, '$.negativeLimit') WHERE section = 'points'");
  auto migrated = migrate();
  ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
  auto c = open();
  EXPECT_EQ(count_of(c, "SELECT balance FROM point_accounts"), 0);
  EXPECT_NE(text_of(c, "SELECT updated_at FROM point_accounts"), "old");
  EXPECT_EQ(text_of(c, "SELECT json_value FROM app_settings WHERE section = 'points'").size(), 454u);
  EXPECT_EQ(count_of(c, "SELECT revision FROM app_settings WHERE section = 'points'"), 1);
}

TEST_F(SchemaChecksTest, ExistingGuildAndRateTablesAreKept) {
  {
    auto c = open();
    build_fixture_at(c, 60);
  }
  exec("CREATE TABLE guild_peers (hostname TEXT COLLATE NOCASE NOT NULL PRIMARY KEY CHECK(length(hostname) "
           "BETWEEN 1 AND 63 AND hostname NOT GLOB '*[^A-Za-z0-9._-]*'), port INTEGER NOT NULL CHECK(port BETWEEN "
           "1 AND 65535), connect_host TEXT CHECK(connect_host IS NULL OR (length(connect_host) BETWEEN 1 AND 253 "
           "AND instr(connect_host, ' ') = 0)), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), key_ciphertext "
           "BLOB NOT NULL, auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), "
           "remote_abbreviation TEXT NOT NULL DEFAULT '' CHECK(length(CAST(remote_abbreviation AS BLOB)) <= 64), "
           "comment TEXT NOT NULL DEFAULT '');"
       "INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES ('peer', 9000, 1, x'00')");
  ASSERT_TRUE(migrate());
  auto c = open();
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM guild_peers"), 1);
}

TEST_F(SchemaChecksTest, MetricColumnsAreAddedOnlyWhenMissing) {
  auto c = open();
  build_fixture_at(c, 63);
  ASSERT_TRUE(c.execute_batch("ALTER TABLE metric_buckets ADD COLUMN online_users REAL;"
                              "ALTER TABLE metric_buckets ADD COLUMN committed_files REAL"));
  apply_versions(c, 64, 64);
  EXPECT_EQ(stored_sql(c, "metric_buckets").size(), 728u);
  // The check of version 10 accepts only the original and the complete form.
  tamper("metric_buckets", ", disk_free_bytes INTEGER", "");
  c = open();
  ASSERT_TRUE(c.execute_batch("BEGIN"));
  EXPECT_EQ(verify_schema_after_version(c, 10).error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST_F(SchemaChecksTest, UserActivityMayOnlyBeMissingAfterTheIpv6Column) {
  {
    auto c = open();
    build_fixture_at(c, 12);
    ASSERT_TRUE(c.execute_batch("DROP TABLE user_activity"));
    ASSERT_TRUE(c.execute_batch("BEGIN"));
    auto checked = verify_schema_after_version(c, 12);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, PersistenceErrorKind::InvalidSchema);
    ASSERT_TRUE(c.execute_batch("ROLLBACK"));
  }
}

TEST_F(SchemaChecksTest, InspectionPrimitives) {
  ASSERT_TRUE(migrate());
  auto c = open();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (Name text not null default '[]', n INTEGER DEFAULT '0', "
                              "v VARCHAR(10), p INTEGER REFERENCES users)"));
  EXPECT_TRUE(require_columns(c, "t", {"Name", "n"}));
  EXPECT_EQ(require_columns(c, "missing", {"x"}).error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(require_columns(c, "t", {"name"}).error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_FALSE(*column_exists(c, "t", "name"));
  EXPECT_TRUE(*column_exists(c, "t", "Name"));

  struct Case {
    const char* column;
    const char* type;
    std::int64_t notnull;
    std::optional<std::string_view> default_value;
    bool passes;
  };
  const Case cases[] = {
      {"Name", "TEXT", 1, "'[]'", true},
      {"Name", "TEXT", 1, "[]", false},
      {"Name", "TEXT", 0, "'[]'", false},
      {"n", "INTEGER", 0, "'0'", true},
      {"n", "INTEGER", 0, "0", false},
      {"v", "VARCHAR", 0, std::nullopt, false},
      {"v", "varchar(10)", 0, std::nullopt, true},
      {"absent", "TEXT", 0, std::nullopt, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(require_column_definition(c, "t", k.column, k.type, k.notnull, k.default_value).has_value(), k.passes)
        << k.column << " " << k.type;
  }
  auto keys = read_foreign_keys(c, "PRAGMA foreign_key_list('t')");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind, PersistenceErrorKind::Storage);
  EXPECT_EQ(*read_index_columns(c, "metric_buckets_range"),
            (std::vector<IndexColumnInfo>{{0, "bucket_width_seconds"}, {1, "bucket_start_utc"}}));
}

}  // namespace
}  // namespace brellix::persistence
