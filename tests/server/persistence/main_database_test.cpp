#include "persistence/main_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::TempDir;

// Only the start's opening makes a missing file; every other opening, the
// handle's above all, fails and leaves no file behind, so that a database
// taken away under the running server does not come back empty.
TEST(MainDatabase, OnlyTheStartsOpeningCreatesAMissingFile) {
  TempDir dir;
  const auto path = dir.path() / "main.sqlite";
  auto database = make_main_database(path);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = attempt == 0 ? open_main_database(database) : open_main_database_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PersistenceErrorKind::Storage);
    EXPECT_EQ(refused.error().storage.primary_code(), 14);  // SQLITE_CANTOPEN
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  auto connection = open_main_database_file(path, MissingDatabase::Create);
  ASSERT_TRUE(connection) << persistence_error_detail(connection.error());
  EXPECT_TRUE(std::filesystem::exists(path));
  auto mode = query_optional_text(*connection, "PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->value_or(""), "wal");
  EXPECT_EQ(query_int64(*connection, "PRAGMA foreign_keys").value_or(-1), 1);
  EXPECT_EQ(query_int64(*connection, "PRAGMA synchronous").value_or(-1), 1);
  EXPECT_TRUE(open_main_database(database));
}

TEST(MainDatabase, RefusesAJournalModeThatCannotBecomeWal) {
  auto connection = open_main_database_file(":memory:");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, PersistenceErrorKind::PragmaMismatch);
  EXPECT_EQ(describe(connection.error()),
            "database PRAGMA journal_mode mismatch: expected wal, actual memory");
}

TEST(MainDatabase, RefusesAPathWithNul) {
  auto connection = open_main_database_file(std::filesystem::path(std::string("a\0b", 3)));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, PersistenceErrorKind::Storage);
  EXPECT_EQ(connection.error().storage.kind, SqliteErrorKind::InvalidPath);
}

TEST(MainDatabase, NormalizesOnlyVerbatimDrivePaths) {
  struct Case {
    const char* input;
    const char* expected;
  };
  constexpr Case kCases[] = {
      {R"(\\?\C:\data\main.sqlite)", R"(C:\data\main.sqlite)"},
      {R"(\\?\UNC\server\share\main.sqlite)", R"(\\?\UNC\server\share\main.sqlite)"},
      {R"(C:\data\main.sqlite)", R"(C:\data\main.sqlite)"},
      {"/var/data/main.sqlite", "/var/data/main.sqlite"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(normalize_database_path(c.input).native(), c.expected) << c.input;
  }
}

TEST(MainDatabase, ErrorTextsAndDetail) {
  EXPECT_EQ(describe(PersistenceError::of(PersistenceErrorKind::InvalidSchema)),
            "database schema is invalid");
  EXPECT_EQ(persistence_error_detail(PersistenceError::of(PersistenceErrorKind::InvalidSchema)),
            "database schema is invalid");
  EXPECT_EQ(describe(PersistenceError::unsupported_migration(66)),
            "database migration version 66 is newer than this binary");
  auto busy = PersistenceError::from(SqliteError{SqliteErrorKind::Sqlite, 5, {}});
  EXPECT_EQ(describe(busy), "persistent storage failed");
  EXPECT_EQ(persistence_error_detail(busy), "database is locked (code 5)");
  auto with_message = PersistenceError::from(SqliteError{SqliteErrorKind::Sqlite, 1, "no such table: x"});
  EXPECT_EQ(persistence_error_detail(with_message), "no such table: x (code 1)");
}

TEST(MainDatabase, EmptyValuesBindAsEmptyTextAndBlob) {
  TempDir dir;
  auto connection = open_main_database_file(dir.path() / "main.sqlite", MissingDatabase::Create);
  ASSERT_TRUE(connection);
  auto statement = connection->prepare("SELECT typeof(?1) || ',' || typeof(?2) || ',' || length(?1)");
  ASSERT_TRUE(statement);
  // A default view holds a null pointer, as an unset actor or name would.
  ASSERT_TRUE(statement->bind_text(1, std::string_view{}));
  ASSERT_TRUE(statement->bind_blob(2, std::span<const std::uint8_t>{}));
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(statement->column_text(0).value_or(""), "text,blob,0");
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = make_main_database(dir_.path() / "main.sqlite");
    auto connection = open_main_database_file(database_.path, MissingDatabase::Create);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (v INTEGER NOT NULL)"));
  }
  std::int64_t count() {
    auto connection = open_main_database(database_);
    return query_int64(*connection, "SELECT COUNT(*) FROM t").value_or(-1);
  }
  TempDir dir_;
  MainDatabase database_;
};

TEST_F(TransactionTest, CommitKeepsAndDropRollsBack) {
  auto connection = open_main_database(database_);
  ASSERT_TRUE(connection);
  {
    auto tx = Transaction::begin(*connection, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (1)"));
    // dropped without commit, as after an early error return
  }
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(count(), 0);
  auto tx = Transaction::begin(*connection, TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(commit_transaction(*tx));
  EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, FailedCommitRollsBack) {
  auto connection = open_main_database(database_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::begin(*connection, TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (7)"));
  ASSERT_TRUE(connection->execute("INSERT INTO child VALUES (42)"));
  auto committed = commit_transaction(*tx);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().storage.is_constraint());
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(count(), 0);
}

TEST_F(TransactionTest, SecondWriterFailsBusyAfterTimeout) {
  auto first = open_main_database(database_);
  auto second = open_main_database(database_);
  ASSERT_TRUE(first && second);
  auto tx = Transaction::begin(*first, TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(second->set_busy_timeout(50));  // keep the test short
  const auto began = std::chrono::steady_clock::now();
  auto blocked = Transaction::begin(*second, TransactionMode::Immediate);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().storage.is_busy());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50));
}

// A writer waiting for the lock takes it within about a millisecond of its
// release, however long it has waited: SQLite's own timeout handler retried
// only every 100 ms by then, so queued writers waited far longer than any
// of them held the lock.
TEST_F(TransactionTest, AWaitingWriterTakesTheLockSoonAfterItsRelease) {
  auto first = open_main_database(database_);
  auto second = open_main_database(database_);
  ASSERT_TRUE(first && second);
  auto held = Transaction::begin(*first, TransactionMode::Immediate);
  ASSERT_TRUE(held);
  std::atomic<std::chrono::steady_clock::time_point> released{};
  std::thread holder([&] {
    // Its handler's tries fall at 178 and 278 ms of waiting. Real time on
    // purpose: SQLite's busy handler waits in real time, and the release
    // between its tries is the case (190 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(190));
    (void)commit_transaction(*held);
    released = std::chrono::steady_clock::now();
  });
  auto taken = Transaction::begin(*second, TransactionMode::Immediate);
  const auto taken_at = std::chrono::steady_clock::now();
  holder.join();
  ASSERT_TRUE(taken);
  EXPECT_LT(taken_at - released.load(), std::chrono::milliseconds(50));
}

TEST(RemoveDatabaseFiles, ArmedGuardRemovesEveryPresentFile) {
  TempDir dir;
  const auto path = dir.path() / "copy.sqlite";
  std::ofstream(path) << "x";
  std::ofstream(path.native() + "-shm") << "x";
  { RemoveDatabaseFiles guard(path); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.native() + "-shm"));

  std::ofstream(path) << "x";
  {
    RemoveDatabaseFiles guard(path);
    guard.disarm();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace brellix::persistence
