#include "persistence/connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "persistence/accounts/hot_connections.h"
#include "server/persistence/connection_pool_testing.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::TempDir;

// The handle of a new, empty database file at `path`: connections after the
// start never create one.
MainDatabase fresh_main_database(const std::filesystem::path& path) {
  EXPECT_TRUE(open_main_database_file(path, MissingDatabase::Create));
  return make_main_database(path);
}

// A path with an attached pool lends the pool's connections to every handle
// of that path; without one each lease opens its own and keeps nothing; a
// dropped attachment leaves the path without a pool.
TEST(MainConnectionPool, LeasesComeFromThePoolAttachedToThePath) {
  TempDir dir;
  const auto database = fresh_main_database(dir.path() / "main.sqlite");
  {
    auto lease = lease_main_connection(database);
    ASSERT_TRUE(lease) << persistence_error_detail(lease.error());
    EXPECT_EQ(query_int64(**lease, "PRAGMA foreign_keys").value_or(-1), 1);
    const CachedStatement select_one{"SELECT 1"};
    EXPECT_TRUE(lease->cached(select_one));
  }
  EXPECT_FALSE(attached_connection_pool(database));

  sqlite3* first = nullptr;
  {
    auto attached = attach_connection_pool(database, 2);
    ASSERT_EQ(attached_connection_pool(fresh_main_database(dir.path() / "main.sqlite")), attached.pool());
    {
      auto lease = lease_main_connection(database);
      ASSERT_TRUE(lease);
      first = (*lease)->native_handle();
      EXPECT_EQ(query_optional_text(**lease, "PRAGMA journal_mode").value().value_or(""), "wal");
    }
    EXPECT_EQ(MainConnectionPoolTesting::idle_count(*attached.pool()), 1u);
    {
      auto again = lease_main_connection(database);
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)->native_handle(), first);
    }
    // A second attachment replaces the first and closes what it kept.
    auto previous = attached.pool();
    auto replacing = attach_connection_pool(database, 2);
    EXPECT_EQ(MainConnectionPoolTesting::idle_count(*previous), 0u);
    EXPECT_EQ(attached_connection_pool(database), replacing.pool());
  }
  EXPECT_FALSE(attached_connection_pool(database));
}

// The path's table key is remembered per thread: asking for one path, then
// another, then the first again (also spelled with a "." part) must find each
// path's own pool every time, and a path without a pool none.
TEST(MainConnectionPool, AlternatingPathsEachFindTheirOwnPool) {
  TempDir one;
  TempDir two;
  const auto first = make_main_database(one.path() / "main.sqlite");
  const auto second = make_main_database(two.path() / "main.sqlite");
  const auto spelled = make_main_database(one.path() / "." / "main.sqlite");
  const auto bare = make_main_database(two.path() / "other.sqlite");
  auto first_pool = attach_connection_pool(first, 1);
  auto second_pool = attach_connection_pool(second, 1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(attached_connection_pool(first), first_pool.pool());
    EXPECT_EQ(attached_connection_pool(second), second_pool.pool());
    EXPECT_EQ(attached_connection_pool(spelled), first_pool.pool());
    EXPECT_FALSE(attached_connection_pool(bare));
  }
  std::thread([&] {
    EXPECT_EQ(attached_connection_pool(second), second_pool.pool());
    EXPECT_EQ(attached_connection_pool(first), first_pool.pool());
  }).join();
}

TEST(MainConnectionPool, HandsAnIdleConnectionOutAgain) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 2);
  sqlite3* first = nullptr;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << persistence_error_detail(lease.error());
    first = (*lease)->native_handle();
    EXPECT_EQ(query_int64(**lease, "PRAGMA foreign_keys").value_or(-1), 1);
  }
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 1u);
  auto again = pool.acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->native_handle(), first);
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 0u);
}

// Connections opened ahead are verified like any other and wait idle, up to
// the idle limit; a file that cannot be opened is reported, not skipped.
TEST(MainConnectionPool, OpensAheadUpToItsIdleLimitAndReportsAFileItCannotOpen) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 2);
  ASSERT_TRUE(pool.open_ahead(1));
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 1u);
  ASSERT_TRUE(pool.open_ahead(5));
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 2u);
  auto first = pool.acquire().value();
  auto second = pool.acquire().value();
  EXPECT_NE(first->native_handle(), second->native_handle());
  EXPECT_EQ(query_int64(*second, "PRAGMA foreign_keys").value_or(-1), 1);
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 0u);

  MainConnectionPool unopenable(make_main_database(dir.path() / "missing" / "main.sqlite"), 2);
  EXPECT_FALSE(unopenable.open_ahead(1));
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(unopenable), 0u);
}

TEST(MainConnectionPool, KeepsAtMostItsIdleLimitAndDropsDiscardedConnections) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 2);
  {
    std::vector<PooledConnection> leases;
    for (int i = 0; i < 3; ++i) leases.push_back(std::move(pool.acquire().value()));
  }
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 2u);
  {
    auto lease = pool.acquire().value();
    lease.discard();
  }
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 1u);
  pool.clear();
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 0u);
}

// After a burst, the idle connections beyond those kept close; the ones
// kept are those used last, and a lease out at the time is not touched.
TEST(MainConnectionPool, ClosesTheIdleConnectionsBeyondThoseKept) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 8);
  ASSERT_TRUE(pool.open_ahead(5));
  auto out = pool.acquire().value();
  sqlite3* last_used = nullptr;
  {
    auto lease = pool.acquire().value();
    last_used = lease->native_handle();
  }
  pool.close_idle_beyond(2);
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 2u);
  EXPECT_EQ(pool.acquire().value()->native_handle(), last_used);
  EXPECT_EQ(query_int64(*out, "PRAGMA foreign_keys").value_or(-1), 1);
  pool.close_idle_beyond(3);
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 2u) << "fewer than kept: none close";
}

TEST(MainConnectionPool, ALeaseEndingInsideATransactionIsRolledBack) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 1);
  {
    auto lease = pool.acquire().value();
    ASSERT_TRUE(lease->execute_batch("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE(lease->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(lease->in_transaction());
  }
  auto lease = pool.acquire().value();
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(query_int64(*lease, "SELECT count(*) FROM t").value_or(-1), 0);
  // The write lock is free again for another connection.
  auto other = open_main_database(pool.database());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT"));
}

// A cached statement stays with its connection, and a lease that ends with
// one in the middle of its rows leaves no read snapshot behind; a statement
// handed out stays where it is while the lease prepares statements of later
// slots.
TEST(MainConnectionPool, SlottedStatementsStayPutAndHoldNoSnapshotBetweenLeases) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 1);
  const CachedStatement select_x{"SELECT x FROM t"};
  Statement* first = nullptr;
  {
    auto lease = pool.acquire().value();
    ASSERT_TRUE(lease->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)"));
    auto statement = lease.cached(select_x);
    ASSERT_TRUE(statement);
    first = *statement;
    std::vector<std::unique_ptr<CachedStatement>> later;
    for (int i = 0; i < 64; ++i) {
      later.push_back(std::make_unique<CachedStatement>("SELECT count(*) FROM t"));
      ASSERT_TRUE(lease.cached(*later.back()));
    }
    auto same = lease.cached(select_x);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, first);
    ASSERT_TRUE(first->step().value_or(false));  // left in the middle of its rows
  }
  auto writer = open_main_database(pool.database());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute_batch("INSERT INTO t VALUES (3)"));
  auto checkpoint = writer->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint && checkpoint->step().value_or(false));
  EXPECT_EQ(checkpoint->column_int64(0).value_or(-1), 0);  // no reader held an old snapshot

  auto lease = pool.acquire().value();
  auto again = lease.cached(select_x);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  int rows = 0;
  while ((*again)->step().value_or(false)) ++rows;
  EXPECT_EQ(rows, 3);
}

TEST(MainConnectionPool, ALeaseTakenBeforeAClearIsNotKept) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 4);
  auto lease = pool.acquire().value();
  pool.clear();
  { auto done = std::move(lease); }
  EXPECT_EQ(MainConnectionPoolTesting::idle_count(pool), 0u);
}

TEST(MainConnectionPool, ThreadsShareThePoolWithoutSharingAConnection) {
  TempDir dir;
  MainConnectionPool pool(fresh_main_database(dir.path() / "main.sqlite"), 4);
  ASSERT_TRUE(pool.acquire().value()->execute_batch("CREATE TABLE t (x INTEGER)"));
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lease = pool.acquire();
        if (!lease || !query_int64(**lease, "SELECT count(*) FROM t")) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(MainConnectionPoolTesting::idle_count(pool), 4u);
}

}  // namespace
}  // namespace brellix::persistence
