#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "persistence/staged_restore.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::add_user;
using testing::count_on;
using testing::DataRootTest;
namespace fs = std::filesystem;

// main.sqlite holds alice, and carol only in its -wal file; the staged
// restore holds alice and bob.
class ApplyRestoreTest : public DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    add_user(main_path(), "01", "alice");
    const fs::path candidate = root() / "candidate.sqlite";
    fs::copy_file(main_path(), candidate);
    add_user(candidate, "02", "bob");
    auto staged = stage_restore(context_, candidate, "admin");
    ASSERT_TRUE(staged) << staged.error().cause;
    fs::remove(candidate);
    give_main_side_files();
  }

  void give_main_side_files() {
    const fs::path saved = root() / "saved";
    fs::create_directories(saved);
    {
      auto connection = open_main_database_file(main_path());
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->execute_batch("PRAGMA wal_autocheckpoint = 0"));
      add_user(main_path(), "03", "carol");
      for (const auto& file : sqlite_side_file_paths(main_path())) {
        fs::copy_file(file, saved / file.filename());
      }
    }
    for (const auto& file : sqlite_side_file_paths(main_path())) {
      fs::copy_file(saved / file.filename(), file, fs::copy_options::overwrite_existing);
    }
    fs::remove_all(saved);
    ASSERT_EQ(existing_database_files(main_path())->size(), 3u);
  }

  fs::path pending() const { return state() / "pending-restore.sqlite"; }
  fs::path before() const { return state() / "main-before-restore.sqlite"; }

  // Whether a user of that name is in the main database (its -wal included).
  bool main_has(std::string_view name) {
    return count_on(main_path(), "SELECT COUNT(*) FROM users WHERE username = '" + std::string(name) + "'") == 1;
  }
  bool main_is_usable() {
    auto opened = open_and_migrate_main_database(main_path());
    if (!opened) ADD_FAILURE() << persistence_error_detail(opened.error());
    return opened.has_value();
  }
};

// Fails the renames whose call numbers are listed (from 1).
RenameFile failing_renames(std::vector<int> failing) {
  auto calls = std::make_shared<int>(0);
  return [calls, failing](const fs::path& from, const fs::path& to) {
    ++*calls;
    for (int n : failing) {
      if (n == *calls) return std::make_error_code(std::errc::io_error);
    }
    return rename_file(from, to);
  };
}

// Ends the process at rename call n, before or after doing that rename.
RenameFile crashing_rename(int n, bool after) {
  auto calls = std::make_shared<int>(0);
  return [calls, n, after](const fs::path& from, const fs::path& to) {
    if (++*calls == n) {
      if (after) (void)rename_file(from, to);
      std::_Exit(0);
    }
    return rename_file(from, to);
  };
}

TEST_F(ApplyRestoreTest, SwapsThePendingDatabaseIn) {
  ASSERT_TRUE(main_has("carol"));
  auto applied = apply_pending_restore(root());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(*applied);
  EXPECT_TRUE(main_has("bob"));
  EXPECT_FALSE(main_has("carol"));
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_TRUE(existing_database_files(before())->empty());
  EXPECT_EQ(count_on(main_path(), "SELECT COUNT(*) FROM audit_events WHERE actor = 'system' AND action = "
                                  "'database.restore.applied' AND outcome = 'success'"),
            1);
  // Nothing pending any more.
  auto again = apply_pending_restore(root());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ApplyRestoreTest, RefusedBeforeTheSwapLeavesEverythingInPlace) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    RestoreApplyErrorKind kind;
    std::string message;
    bool main_untouched;
  };
  const std::vector<Case> cases = {
      {"leftover shm", [&] { testing::write_file(pending().native() + "-shm", ""); }, RestoreApplyErrorKind::Rejected,
       "pending restore is not a standalone SQLite database", true},
      {"version 64",
       [&] {
         auto connection = Connection::open(pending().native(), kOpenReadWrite);
         ASSERT_TRUE(connection);
         ASSERT_TRUE(connection->execute_batch("DELETE FROM schema_migrations WHERE version = 65; "
                                               "PRAGMA user_version = 64"));
       },
       RestoreApplyErrorKind::Rejected, "backup input is invalid", true},
      {"no main database", [&] { (void)remove_database_family(main_path()); }, RestoreApplyErrorKind::Unrecoverable,
       "current main database is missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_data_root();
    c.prepare();
    const std::string digest = *sha256_file_hex(pending());
    auto result = apply_pending_restore(root());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(*sha256_file_hex(pending()), digest);  // examined again at the next start
    if (c.main_untouched) {
      EXPECT_TRUE(main_has("carol"));
    }
  }
}

TEST_F(ApplyRestoreTest, FailedConfirmationPutsThePreviousFamilyBack) {
  RestoreApplyOptions options;
  options.after_open = [](const MainDatabase&) -> std::expected<void, RestoreStepError> {
    return std::unexpected(RestoreStepError{"confirmation refused", std::nullopt});
  };
  auto result = apply_pending_restore(root(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RestoreApplyErrorKind::Rejected);
  EXPECT_EQ(result.error().message, "confirmation refused");
  EXPECT_TRUE(main_has("carol"));  // its -wal came back with it
  EXPECT_FALSE(main_has("bob"));
  EXPECT_FALSE(fs::exists(pending()));  // consumed by the swap
  EXPECT_TRUE(existing_database_files(before())->empty());
}

// The new database met a full disk (or a read-only one) after the swap:
// the staged copy goes back to its name as it was staged, the previous
// family comes back, and the failure names the storage's cause, so that
// the next start with space applies the restore.
TEST_F(ApplyRestoreTest, AStorageFailureAfterTheSwapKeepsTheStagedCopy) {
  const auto staged = sha256_file_hex(pending());
  ASSERT_TRUE(staged);
  struct Case {
    int code;  // the injected SQLite result code
    MainFileProblem problem;
  };
  for (const Case c : {Case{13 /* SQLITE_FULL */, MainFileProblem::DiskFull},
                       Case{8 /* SQLITE_READONLY */, MainFileProblem::ReadOnly}}) {
    SCOPED_TRACE(c.code);
    RestoreApplyOptions options;
    options.after_open = [code = c.code](const MainDatabase&) -> std::expected<void, RestoreStepError> {
      return std::unexpected(RestoreStepError{"backup sqlite failed",
                                              PersistenceError::from(SqliteError{SqliteErrorKind::Sqlite, code, "full"})});
    };
    auto result = apply_pending_restore(root(), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RestoreApplyErrorKind::Rejected);
    ASSERT_TRUE(result.error().storage);
    EXPECT_EQ(result.error().storage->problem, c.problem);
    ASSERT_TRUE(fs::is_regular_file(pending()));
    EXPECT_EQ(sha256_file_hex(pending()), staged);
    EXPECT_EQ(existing_database_files(pending())->size(), 1u);  // standalone, as staged
    EXPECT_TRUE(main_has("carol"));
    EXPECT_FALSE(main_has("bob"));
    EXPECT_TRUE(existing_database_files(before())->empty());
  }
  // With the storage back, the kept copy applies.
  auto applied = apply_pending_restore(root());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(*applied);
  EXPECT_TRUE(main_has("bob"));
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(ApplyRestoreTest, FailedRenamesAreUndone) {
  // Renames: 1 main, 2 main-wal, 3 main-shm (to the rollback copy), 4 the
  // pending file to main; later numbers are the undo.
  const std::string io = std::make_error_code(std::errc::io_error).message();
  struct Case {
    std::vector<int> failing;
    RestoreApplyErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1}, RestoreApplyErrorKind::Rejected, io},
      {{2}, RestoreApplyErrorKind::Rejected, io},
      {{3}, RestoreApplyErrorKind::Rejected, io},
      {{4}, RestoreApplyErrorKind::Rejected, io},
      // The undo of main-wal fails too.
      {{3, 4}, RestoreApplyErrorKind::Unrecoverable, "move failed: " + io + "; rollback failed: " + io},
      // The rollback after a failed swap fails.
      {{4, 5}, RestoreApplyErrorKind::Unrecoverable, io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("failing rename " + std::to_string(c.failing.front()));
    reset_data_root();
    RestoreApplyOptions options;
    options.rename = failing_renames(c.failing);
    auto result = apply_pending_restore(root(), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(fs::exists(pending()));
    if (c.kind == RestoreApplyErrorKind::Rejected) {
      EXPECT_TRUE(main_has("carol"));
      EXPECT_TRUE(existing_database_files(before())->empty());
    }
    // The next start comes up with a usable database either way.
    auto next = apply_pending_restore(root());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(main_is_usable());
    EXPECT_TRUE(main_has("bob"));
  }
}

TEST_F(ApplyRestoreTest, NextStartRecoversFromACrashAtEveryRename) {
  // The child is forked at the statement; no connection is open then.
  ::testing::FLAGS_gtest_death_test_style = "fast";
  for (int n = 1; n <= 4; ++n) {
    for (bool after : {false, true}) {
      SCOPED_TRACE("crash at rename " + std::to_string(n) + (after ? " after it" : " before it"));
      reset_data_root();
      RestoreApplyOptions options;
      options.rename = crashing_rename(n, after);
      EXPECT_EXIT((void)apply_pending_restore(root(), options), ::testing::ExitedWithCode(0), "");

      auto next = apply_pending_restore(root());
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_TRUE(fs::exists(main_path()));
      EXPECT_TRUE(main_is_usable());
      // Either the swap is redone from the pending file, or it had already
      // put the restored database in place.
      EXPECT_TRUE(main_has("bob"));
      EXPECT_FALSE(fs::exists(pending()));
    }
  }
}

TEST_F(ApplyRestoreTest, EveryRenameIsSyncedBeforeAndItsFoldersAfter) {
  // Recorded in call order: "sync P" and "rename A > B".
  auto steps = std::make_shared<std::vector<std::string>>();
  RestoreApplyOptions options;
  options.sync = [steps](const fs::path& path) {
    steps->push_back("sync " + path.string());
    return platform::sync_path(path);
  };
  options.rename = [steps](const fs::path& from, const fs::path& to) {
    steps->push_back("rename " + from.string() + " > " + to.string());
    return rename_file(from, to);
  };
  auto applied = apply_pending_restore(root(), options);
  ASSERT_TRUE(applied) << applied.error().message;
  ASSERT_TRUE(*applied);

  // main.sqlite and its -wal and -shm go to the state folder, then the
  // pending file takes main.sqlite's place.
  std::vector<std::string> expected;
  auto durable = [&](const fs::path& from, const fs::path& to) {
    expected.push_back("sync " + from.string());
    expected.push_back("rename " + from.string() + " > " + to.string());
    expected.push_back("sync " + to.parent_path().string());
    if (from.parent_path() != to.parent_path()) expected.push_back("sync " + from.parent_path().string());
  };
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    durable(with_suffix(main_path(), suffix), with_suffix(before(), suffix));
  }
  durable(pending(), main_path());
  EXPECT_EQ(*steps, expected);
}

TEST_F(ApplyRestoreTest, AFileThatCannotBeSyncedIsNotRenamed) {
  RestoreApplyOptions options;
  options.sync = [this](const fs::path& path) {
    return path == pending() ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
  auto result = apply_pending_restore(root(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RestoreApplyErrorKind::Rejected);
  EXPECT_TRUE(fs::exists(pending()));
  EXPECT_TRUE(main_has("carol"));
  EXPECT_TRUE(existing_database_files(before())->empty());
}

TEST(MoveDatabaseFamily, MovesOnlyWhatExists) {
  ::brellix::testing::TempDir dir;
  const fs::path from = dir.path() / "a.sqlite";
  const fs::path to = dir.path() / "b.sqlite";
  auto nothing = move_database_family(from, to);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  auto missing = restore_previous_main(from, to, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "replacement failed without a recoverable main database");
  auto gone = restore_previous_main(from, to, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "rollback database family is missing");

  testing::write_file(from, "db");
  testing::write_file(from.native() + "-shm", "shm");
  testing::write_file(to.native() + "-wal", "stale");
  auto moved = move_database_family(from, to);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(testing::read_file(to), "db");
  EXPECT_EQ(testing::read_file(to.native() + "-shm"), "shm");
  EXPECT_TRUE(existing_database_files(from)->empty());
}

}  // namespace
}  // namespace brellix::persistence::backup_restore
