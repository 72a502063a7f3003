// The start's look at main.sqlite: whose database a file is, and the quick
// check's time bound.
#include "persistence/start_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "persistence/migrations.h"
#include "testkit/sanitizer.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

void write_database(const std::filesystem::path& path, std::string_view sql) {
  auto connection = Connection::open(path.string(), kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch(sql)) << sql;
}

TEST(StartCheckTest, OnlyThisServersOwnOrAnEmptyDatabaseIsTaken) {
  struct Case {
    std::string name;
    std::string sql;  // empty: a database made by this server
    std::optional<MainFileProblem> refused;
  };
  const std::vector<Case> cases = {
      {"this server's", "", std::nullopt},
      {"no table yet", "PRAGMA user_version = 0; VACUUM;", std::nullopt},
      {"an empty history table", "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
                                 "NOT NULL, checksum TEXT NOT NULL);",
       std::nullopt},
      {"another program's tables", "CREATE TABLE notes (body TEXT);", MainFileProblem::Foreign},
      {"a user version without history", "PRAGMA user_version = 3;", MainFileProblem::Foreign},
      {"an application id", "PRAGMA application_id = 1234;", MainFileProblem::Foreign},
      {"another program's history table", "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY);"
                                          "INSERT INTO schema_migrations VALUES ('20240101000000');",
       MainFileProblem::Foreign},
      {"a history of other names", "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER "
                                   "NOT NULL, checksum TEXT NOT NULL);"
                                   "INSERT INTO schema_migrations VALUES (1, 0, 'create-posts');",
       MainFileProblem::Foreign},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto file = dir.path() / "main.sqlite";
    if (row.sql.empty()) {
      ASSERT_TRUE(open_and_migrate_main_database(file));
    } else {
      write_database(file, row.sql);
    }
    const std::string before = testing::read_file(file);
    auto found = inspect_main_database_file(file, CreateMissing::InFreshDataRoot);
    if (row.refused) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().problem, *row.refused) << found.error().detail;
    } else {
      ASSERT_TRUE(found) << found.error().detail;
      EXPECT_TRUE(found->exists);
      // The whole check of a small file fits the ten-millisecond floor of its
      // time; under a sanitizer the check itself may take longer (it then
      // stops, as it would on a large file).
      if (testing::kSanitizerSlowdown == 1) {
        EXPECT_TRUE(found->check_complete);
      }
    }
    EXPECT_EQ(testing::read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
  }
}

TEST(StartCheckTest, TheQuickCheckStopsWhenItsTimeIsSpent) {
  EXPECT_EQ(quick_check_budget(0), kQuickCheckFloor);
  EXPECT_EQ(quick_check_budget(25ULL << 20), 24414us);  // 25 MiB: 25/1024 s
  EXPECT_EQ(quick_check_budget(1ULL << 30), 1s);
  EXPECT_EQ(quick_check_budget(10ULL << 30), 10s);

  // About 25 MB of rows and an index: a whole check takes tens of
  // milliseconds, far more than the one millisecond given here.
  TempDir dir;
  const auto file = dir.path() / "large.sqlite";
  write_database(file,
                 "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT NOT NULL);"
                 "CREATE INDEX rows_by_name ON rows (name);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120000)"
                 " INSERT INTO rows SELECT i, 'row' || i, hex(randomblob(80)) FROM n;");
  ASSERT_GT(std::filesystem::file_size(file), 20u << 20);
  auto connection = Connection::open(file.string(), kOpenReadOnly);
  ASSERT_TRUE(connection);
  // The watchdog that ends the check is a thread of its own: on a loaded
  // machine it may first run after the whole check is done, and then there
  // is nothing to cut. A check that is never cut in several tries is one
  // that does not stop.
  constexpr int kTries = 5;
  bool was_cut = false;
  for (int attempt = 0; attempt < kTries && !was_cut; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto cut = bounded_quick_check(file, *connection, 1ms);
    const auto cut_time = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(cut) << cut.error().detail;
    if (*cut) continue;
    was_cut = true;
    EXPECT_LT(cut_time, 500ms);
  }
  EXPECT_TRUE(was_cut) << "the check ran to its end in each of " << kTries << " tries";
  // The same connection then checks the whole file when given the time.
  auto whole = bounded_quick_check(file, *connection, 60s);
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_TRUE(*whole);
}

}  // namespace
}  // namespace brellix::persistence
