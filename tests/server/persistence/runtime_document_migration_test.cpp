// Migrations 3, 7, 56 and 57 on databases that an older build left with a
// stored runtime settings document: the document each run stores, the row
// fields it keeps, the clamp line written only after a commit, and the
// rollback of a run whose document cannot be converted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "migration_fixture.h"
#include "persistence/migrations.h"
#include "settings/runtime_document.h"
#include "testkit/runtime_document_text.h"

namespace brellix::persistence {
namespace {

using testing::build_fixture_at;
using testing::count_of;
using testing::text_of;

constexpr std::string_view kRequiredOnly = brellix::testing::kRequiredOnlyRuntimeDocument;

std::string with(std::string_view extra) { return brellix::testing::runtime_document_with(extra); }

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string sessions(std::string text, std::string_view value) {
  return replaced(std::move(text), R"("maxSessions":100)", "\"maxSessions\":" + std::string(value));
}

// The settings writer's form of a complete document.
std::string written(std::string_view text) {
  auto document = settings::read_runtime_document(text);
  EXPECT_TRUE(document) << text;
  return document ? settings::write_runtime_document(*document) : std::string();
}

class RuntimeDocumentMigrationTest : public testing::FileDatabaseTest {
 protected:
  // A database at `version` holding `document` in its runtime row.
  void build(std::int64_t version, std::string_view document) {
    auto c = open();
    build_fixture_at(c, version);
    auto statement = c.prepare(
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('open_nap_runtime', 4, ?1, 'then', 'someone')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, document));
    ASSERT_TRUE(statement->run());
  }
  // Migrates the file and returns the result with what the run wrote to
  // standard error.
  std::pair<PersistenceResult<MainDatabase>, std::string> migrate() {
    ::testing::internal::CaptureStderr();
    auto migrated = open_and_migrate_main_database(path());
    return {std::move(migrated), ::testing::internal::GetCapturedStderr()};
  }
  // Starts over with no database file.
  void reset() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(std::filesystem::path(path().string() + suffix));
    }
  }
  std::string stored_document() {
    auto c = open();
    return text_of(c, "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'");
  }
};

TEST_F(RuntimeDocumentMigrationTest, OlderDocumentsReachTheCurrentForm) {
  const std::string v2 = R"({"serverFqdn":"nap.example","maxSessions":300,"maxPayload":4096,"loginTimeoutMillis":15000})";
  const std::string reserved = R"("roleReservedKeys":["leech","user","moderator","admin","elite","console"])";
  struct Case {
    std::string_view name;
    std::int64_t version;
    std::string stored;
    std::string expected;
    std::string_view line;  // the run's standard error
  };
  const Case cases[] = {
      {"four-key form from version 2", 2, v2,
       written(R"({"serverFqdn":"nap.example","maxSessions":300,"maxPayload":4096,"loginTimeoutMillis":15000,)"
               R"("protocolLocale":"ja-JP","allowUnregistered":false,"commonPassword":{"mode":"disabled"},)"
               R"("unregisteredLevel":1,"announcementEnabled":false,)" +
               reserved + "}"),
       ""},
      {"five-key form from version 6", 6,
       R"({"serverFqdn":"b","maxSessions":70000,"maxPayload":1,"loginTimeoutMillis":2,"protocolLocale":"en"})",
       written(R"({"serverFqdn":"b","maxSessions":65535,"maxPayload":1,"loginTimeoutMillis":2,"protocolLocale":"en",)"
               R"("allowUnregistered":false,"commonPassword":{"mode":"disabled"},"unregisteredLevel":1,)"
               R"("announcementEnabled":false,)" +
               reserved + "}"),
       "BRELLIX_SETTINGS_MAX_SESSIONS_CLAMPED previous=70000 ceiling=65535\n"},
      {"WinMX keys from version 55", 55,
       with(R"("winmxDetect":true,"motd":"hi","winmxBlock":[1],"winmxjBlock":{"a":null})"),
       written(with(R"("motd":"hi")")), ""},
      {"no WinMX keys from version 55, rewritten", 55, with(R"( "extendedReportAlias" : "Nap" )"),
       written(with(R"("displayName":"Nap")")), ""},
      {"sessions above the ceiling from version 56", 56, sessions(with(R"("maxConnectionsPerIp":9)"), "70000"),
       written(sessions(with(R"("maxConnectionsPerIp":9)"), "65535")),
       "BRELLIX_SETTINGS_MAX_SESSIONS_CLAMPED previous=70000 ceiling=65535\n"},
      {"sessions at the ceiling from version 56", 56, sessions(" " + std::string(kRequiredOnly), "65535"),
       written(sessions(std::string(kRequiredOnly), "65535")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    build(c.version, c.stored);
    auto [migrated, stderr_text] = migrate();
    ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
    EXPECT_EQ(stderr_text, c.line);
    EXPECT_EQ(stored_document(), c.expected);

    auto db = open();
    EXPECT_EQ(text_of(db, "SELECT revision || updated_at || updated_by FROM app_settings WHERE section = "
                          "'open_nap_runtime'"),
              "4thensomeone");
    EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM schema_migrations"), 65);
    EXPECT_TRUE(verify_schema_after_version(db, 65));
    db.close();
    EXPECT_TRUE(verify_database_file(path()));
  }
}

TEST_F(RuntimeDocumentMigrationTest, UnconvertibleDocumentsLeaveTheDatabaseUnchanged) {
  struct Case {
    std::string_view name;
    std::int64_t version;
    std::string stored;
  };
  const Case cases[] = {
      {"four keys and one extra at version 3", 2,
       R"({"serverFqdn":"a","maxSessions":1,"maxPayload":2,"loginTimeoutMillis":3,"motd":"x"})"},
      {"unregistered level 3 at version 7", 6, replaced(std::string(kRequiredOnly), R"("unregisteredLevel":1)", R"("unregisteredLevel":3)")},
      {"malformed common password hash at version 7", 6,
       replaced(std::string(kRequiredOnly), R"({"mode":"disabled"})", R"({"mode":"required","password_hash":"plain"})")},
      {"not JSON at version 56", 55, "{"},
      {"unknown key at version 56", 55, with(R"("winmxFilter":1)")},
      {"required key missing at version 57", 56, R"({"serverFqdn":"a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    build(c.version, c.stored);
    auto [migrated, stderr_text] = migrate();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, PersistenceErrorKind::InvalidSchema);
    EXPECT_EQ(stored_document(), c.stored);
    auto db = open();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count_of(db, "PRAGMA user_version"), c.version);
    EXPECT_EQ(count_of(db, "SELECT COUNT(*) FROM schema_migrations"), c.version);
  }
}

TEST_F(RuntimeDocumentMigrationTest, ClampIsNotReportedWhenTheRunFailsLater) {
  const std::string stored = sessions(std::string(kRequiredOnly), "70000");
  build(56, stored);
  {
    // Version 60 cannot convert a points document that is not an object.
    auto c = open();
    ASSERT_TRUE(c.execute_batch("UPDATE app_settings SET json_value = '[]' WHERE section = 'points'"));
  }
  auto [migrated, stderr_text] = migrate();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(stored_document(), stored);
}

}  // namespace
}  // namespace brellix::persistence
