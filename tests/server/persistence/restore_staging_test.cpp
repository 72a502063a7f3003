#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "migration_fixture.h"
#include "persistence/staged_restore.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::add_user;
using testing::count_on;
using testing::DataRootTest;
namespace fs = std::filesystem;

class StageRestoreTest : public DataRootTest {
 protected:
  fs::path pending() const { return state() / "pending-restore.sqlite"; }
  fs::path working() const { return state() / "pending-restore.sqlite.tmp"; }
  std::size_t generations_of(std::string_view kind) {
    std::size_t count = 0;
    auto listed = list_backup_generations(backups());
    if (!listed) return 0;
    for (const auto& manifest : *listed) {
      if (manifest.database_file.starts_with("main-" + std::string(kind) + "-")) ++count;
    }
    return count;
  }
  std::vector<AuditEventRecord> events_;
};

TEST_F(StageRestoreTest, StagesAGenerationWithASafetyCopyAndAnAuditRecord) {
  add_user(main_path(), "01", "alice");
  const auto generation = write_generation();
  add_user(main_path(), "02", "bob");
  context_.operation_log = [this](const AuditEventRecord& event) { events_.push_back(event); };

  auto staged = stage_restore(context_, backups() / generation.database_file, "admin1");
  ASSERT_TRUE(staged) << staged.error().cause;
  EXPECT_FALSE(*staged);
  EXPECT_TRUE(fs::is_regular_file(pending()));
  EXPECT_TRUE(existing_database_files(working())->empty());
  EXPECT_EQ(existing_database_files(pending())->size(), 1u);  // no side files
  EXPECT_TRUE(verify_backup_file(pending(), "pending-restore.sqlite"));
  EXPECT_EQ(testing::user_count(pending()), 1);
  EXPECT_EQ(generations_of("pre-restore"), 1u);
  EXPECT_EQ(count_on(main_path(), "SELECT COUNT(*) FROM audit_events WHERE actor = 'admin1' AND action = "
                                  "'database.restore.stage' AND outcome = 'success' AND target = 'main.sqlite'"),
            1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].action, "database.restore.stage");
  EXPECT_EQ(events_[0].actor, "admin1");

  // A second staging replaces the first and writes its own safety copy.
  auto again = stage_restore(context_, main_path(), "admin2");
  ASSERT_TRUE(again) << again.error().cause;
  EXPECT_EQ(testing::user_count(pending()), 2);
  EXPECT_EQ(generations_of("pre-restore"), 2u);
}

TEST_F(StageRestoreTest, AnOlderGenerationIsMigratedInTheWorkingCopy) {
  const fs::path old = root() / "old.sqlite";
  {
    auto connection = open_main_database_file(old, MissingDatabase::Create);
    ASSERT_TRUE(connection);
    persistence::testing::build_fixture_at(*connection, 40);
  }
  auto staged = stage_restore(context_, old, "admin");
  ASSERT_TRUE(staged) << staged.error().cause;
  auto verified = verify_backup_file(pending(), "pending-restore.sqlite");
  ASSERT_TRUE(verified) << verified.error().cause;
  EXPECT_EQ(verified->schema_version, 65);
  EXPECT_TRUE(fs::exists(old));  // the candidate itself is not changed
}

TEST_F(StageRestoreTest, RefusedCandidatesLeaveNoWorkingCopyAndKeepAnEarlierStaging) {
  ASSERT_TRUE(stage_restore(context_, main_path(), "admin"));
  const std::string staged_digest = *sha256_file_hex(pending());

  const fs::path foreign = root() / "foreign.sqlite";
  {
    auto connection = Connection::open(foreign.native(), kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE notes (x); INSERT INTO notes VALUES (1)"));
  }
  const fs::path too_new = root() / "too-new.sqlite";
  fs::copy_file(main_path(), too_new);
  testing::exec_on(too_new, "PRAGMA user_version = 66");
  const fs::path not_sqlite = root() / "text.sqlite";
  testing::write_file(not_sqlite, std::string(8192, 'x'));

  for (const fs::path& candidate : {foreign, too_new, not_sqlite, root() / "missing.sqlite", root()}) {
    auto refused = stage_restore(context_, candidate, "admin");
    ASSERT_FALSE(refused) << candidate;
    EXPECT_EQ(refused.error().kind, BackupErrorKind::InvalidInput) << candidate;
    EXPECT_TRUE(existing_database_files(working())->empty()) << candidate;
    EXPECT_EQ(*sha256_file_hex(pending()), staged_digest) << candidate;
  }
  EXPECT_EQ(generations_of("pre-restore"), 1u);
}

TEST_F(StageRestoreTest, FailedAuditRecordStillStagesAndWarns) {
  testing::exec_on(main_path(),
                   "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  context_.operation_log = [this](const AuditEventRecord& event) { events_.push_back(event); };
  auto staged = stage_restore(context_, main_path(), "admin");
  ASSERT_TRUE(staged) << staged.error().cause;
  EXPECT_TRUE(*staged);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(events_.empty());
}

TEST(RestoreTexts, BackupErrorTextsAndCleanupFailure) {
  struct Case {
    BackupErrorKind kind;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {BackupErrorKind::Io, "backup io failed"},
      {BackupErrorKind::Sqlite, "backup sqlite failed"},
      {BackupErrorKind::Persistence, "backup persistence failed"},
      {BackupErrorKind::Manifest, "backup manifest failed"},
      {BackupErrorKind::InvalidInput, "backup input is invalid"},
      {BackupErrorKind::CheckpointBlocked, "backup checkpoint was blocked by an open connection"},
  };
  for (const auto& c : kCases) EXPECT_EQ(fmt_backup_error(BackupError::of(c.kind, "cause is never shown")), c.text);
  EXPECT_EQ(combine_failure_texts("database schema is invalid", BackupError::of(BackupErrorKind::Io)),
            "replacement failed: database schema is invalid; cleanup failed: backup io failed");
}

TEST_F(StageRestoreTest, StandaloneNeedsAnUnblockedCheckpoint) {
  const fs::path copy = root() / "copy.sqlite";
  fs::copy_file(main_path(), copy);
  {
    // A reader holding a snapshot keeps the checkpoint from finishing.
    auto writer = open_main_database_file(copy);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch("PRAGMA wal_autocheckpoint = 0; CREATE TABLE scratch (x); "
                                      "INSERT INTO scratch VALUES (1)"));
    auto reader = open_main_database_file(copy);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM scratch;"));
    ASSERT_TRUE(writer->execute_batch("INSERT INTO scratch VALUES (2)"));
    auto blocked = make_standalone_database(make_main_database(copy));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, BackupErrorKind::CheckpointBlocked);
    ASSERT_TRUE(reader->execute_batch("COMMIT"));
    ASSERT_TRUE(writer->execute_batch("DROP TABLE scratch"));
  }
  ASSERT_TRUE(make_standalone_database(make_main_database(copy)));
  EXPECT_EQ(existing_database_files(copy)->size(), 1u);
}

}  // namespace
}  // namespace brellix::persistence::backup_restore
