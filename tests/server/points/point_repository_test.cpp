// Point settings under their revision and the balance operations: floors,
// overflow, activity, transfers, the audit record and the listener.
#include "points/point_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "persistence/accounts/hot_connections.h"
#include "persistence/migrations.h"
#include "persistence/staged_restore.h"
#include "server/persistence/accounts/account_fixture.h"
#include "server/persistence/connection_pool_testing.h"
#include "testkit/temp_dir.h"
#include "settings/point_settings.h"

namespace brellix::points {
namespace {

using persistence::testing::account_id;

class PointRepositoryTest : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    alice_ = register_user("Alice", "pw", 1);
    bob_ = register_user("Bob", "pw", 2);
    repository_ = PointRepository{database_, std::make_shared<const BalanceListener>(
                                                 [this](std::string_view name) { notified_.emplace_back(name); })};
  }
  void set_balance(std::string_view name, std::int64_t balance) {
    exec("UPDATE point_accounts SET balance = " + std::to_string(balance) +
         " WHERE user_id = (SELECT id FROM users WHERE username = '" + std::string(name) + "')");
  }
  void set_negative_limit(std::int64_t limit) {
    auto current = read_points_settings(database_);
    ASSERT_TRUE(current);
    auto next = current->settings;
    next.negative_limit = limit;
    ASSERT_TRUE(write_points_settings(database_, static_cast<std::uint64_t>(current->revision), next));
  }
  std::int64_t balance_of(const persistence::Blob& id) {
    auto stored = read_point_balance(database_, id);
    EXPECT_TRUE(stored && stored->has_value());
    return stored && stored->has_value() ? (*stored)->balance : -999;
  }
  PointErrorKind error_kind(const auto& result) {
    EXPECT_FALSE(result);
    return result ? PointErrorKind::Storage : result.error().kind;
  }

  persistence::Blob alice_;
  persistence::Blob bob_;
  PointRepository repository_;
  std::vector<std::string> notified_;
};

TEST_F(PointRepositoryTest, SettingsCompareAndSet) {
  auto current = read_points_settings(database_);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision, 1);
  EXPECT_EQ(current->settings, settings::default_point_settings());
  EXPECT_EQ(text_of("SELECT json_value FROM app_settings WHERE section = 'points'"),
            settings::kDefaultPointSettingsJson);

  auto changed = current->settings;
  changed.initial_grant = 25;
  auto written = write_points_settings(database_, 1, changed);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->revision, 2);
  EXPECT_EQ(error_kind(write_points_settings(database_, 1, changed)), PointErrorKind::RevisionConflict);
  EXPECT_EQ(error_kind(write_points_settings(database_, ~std::uint64_t{0}, changed)), PointErrorKind::RevisionConflict);
  auto invalid = changed;
  invalid.browse_queue_block.share_size.value = 0;  // disabled, still refused
  EXPECT_EQ(error_kind(write_points_settings(database_, 2, invalid)), PointErrorKind::InvalidSettings);
  EXPECT_EQ(int_of("SELECT revision FROM app_settings WHERE section = 'points'"), 2);

  // A new account takes the new grant even while the feature is off.
  changed.enabled = false;
  ASSERT_TRUE(write_points_settings(database_, 2, changed));
  const auto carol = register_user("Carol", "pw", 3);
  EXPECT_EQ(balance_of(carol), 25);

  exec("UPDATE app_settings SET json_value = '{}' WHERE section = 'points'");
  EXPECT_EQ(error_kind(read_points_settings(database_)), PointErrorKind::InvalidSettings);
  EXPECT_EQ(error_kind(apply_point_delta(repository_, alice_, 1)), PointErrorKind::InvalidSettings);
}

// The copy the hot paths read: filled by a read, replaced by a write at once,
// and given up after a second, so that a change made around the repository
// (here a plain UPDATE) is read again from the database.
TEST_F(PointRepositoryTest, SettingsCopyFollowsWritesAndExpires) {
  EXPECT_EQ(cached_points_settings(database_), nullptr);
  auto current = read_points_settings(database_);
  ASSERT_TRUE(current);
  auto copy = cached_points_settings(database_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->revision, 1);

  auto changed = current->settings;
  changed.enabled = false;
  ASSERT_TRUE(write_points_settings(database_, 1, changed));
  copy = cached_points_settings(database_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->revision, 2);
  EXPECT_FALSE(copy->settings.enabled);

  exec("UPDATE app_settings SET revision = 3, json_value = '" + std::string(settings::kDefaultPointSettingsJson) +
       "' WHERE section = 'points'");
  EXPECT_EQ(cached_points_settings(database_)->revision, 2);
  // Judged half a second and a little over a second after that write.
  const auto written = std::chrono::steady_clock::now();
  ASSERT_NE(cached_points_settings(database_, written + std::chrono::milliseconds(500)), nullptr);
  EXPECT_EQ(cached_points_settings(database_, written + std::chrono::milliseconds(1050)), nullptr);
  ASSERT_TRUE(read_points_settings(database_));
  copy = cached_points_settings(database_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->revision, 3);
  EXPECT_TRUE(copy->settings.enabled);
}

TEST_F(PointRepositoryTest, DeltaAndAdjustmentFloors) {
  struct Case {
    std::int64_t limit;
    std::int64_t balance;
    std::int64_t delta;
    std::int64_t applied;                  // apply_point_delta
    std::optional<std::int64_t> adjusted;  // adjust_point_balance; nullopt: NegativeBalance
  };
  constexpr Case kCases[] = {
      {0, 3, -5, 0, std::nullopt}, {10, 3, -5, -2, -2}, {5, -8, -1, -8, std::nullopt},
      {5, -8, 1, -7, -7},          {0, 3, 4, 7, 7},
  };
  for (const auto& c : kCases) {
    set_negative_limit(c.limit);
    set_balance("Alice", c.balance);
    auto applied = apply_point_delta(repository_, alice_, c.delta);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->balance, c.applied) << c.balance << " " << c.delta;
    EXPECT_EQ(applied->unchanged, c.applied == c.balance);
    set_balance("Alice", c.balance);
    auto adjusted = adjust_point_balance(repository_, alice_, c.delta, "admin", "why");
    if (c.adjusted) {
      ASSERT_TRUE(adjusted);
      EXPECT_EQ(adjusted->change.balance, *c.adjusted);
      EXPECT_EQ(adjusted->username, "Alice");
    } else {
      EXPECT_EQ(error_kind(adjusted), PointErrorKind::NegativeBalance);
    }
  }
}

TEST_F(PointRepositoryTest, OverflowAndZeroDeltasWriteNothing) {
  set_balance("Alice", std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(error_kind(apply_point_delta(repository_, alice_, 2)), PointErrorKind::ArithmeticOverflow);
  EXPECT_EQ(error_kind(adjust_point_balance(repository_, alice_, 2, "a", "r")), PointErrorKind::ArithmeticOverflow);
  set_balance("Alice", 5);
  const auto stamp =
      text_of("SELECT updated_at FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE username = 'Alice')");
  EXPECT_EQ(apply_point_delta(repository_, alice_, 0), (PointBalanceChange{true, 5}));
  auto adjusted = adjust_point_balance(repository_, alice_, 0, "a", "r");
  ASSERT_TRUE(adjusted);
  EXPECT_TRUE(adjusted->change.unchanged);
  EXPECT_EQ(int_of("SELECT count(*) FROM audit_events WHERE action = 'points.balance.adjust'"), 0);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(
      text_of("SELECT updated_at FROM point_accounts WHERE user_id = (SELECT id FROM users WHERE username = 'Alice')"),
      stamp);
}

TEST_F(PointRepositoryTest, AdjustmentIsAudited) {
  auto adjusted = adjust_point_balance(repository_, alice_, 5, "root", "gift");
  ASSERT_TRUE(adjusted);
  EXPECT_EQ(adjusted->change, (PointBalanceChange{false, 15}));
  EXPECT_EQ(
      text_of(
          "SELECT actor || '|' || action || '|' || target || '|' || outcome || '|' || details_json FROM audit_events"),
      "root|points.balance.adjust|Alice|applied|{\"accountId\":\"42000000-0000-0000-0000-000000000001\","
      "\"balance\":15,\"delta\":5,\"reason\":\"gift\",\"username\":\"Alice\"}");
  EXPECT_EQ(notified_, std::vector<std::string>{"Alice"});
}

TEST_F(PointRepositoryTest, ActivityAndMissingAccounts) {
  const auto stranger = persistence::testing::blob_of(account_id(99));
  EXPECT_EQ(error_kind(apply_point_delta(repository_, stranger, 1)), PointErrorKind::AccountNotFound);
  EXPECT_EQ(read_point_balance(database_, stranger).value(), std::nullopt);
  EXPECT_EQ(read_username_by_id(database_, stranger).value(), std::nullopt);
  EXPECT_EQ(read_username_by_id(database_, alice_).value(), "Alice");
  exec("UPDATE registration_presence SET present = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'Alice')");
  EXPECT_EQ(error_kind(apply_point_delta(repository_, alice_, 1)), PointErrorKind::AccountInactive);
  exec("DELETE FROM registration_presence WHERE user_id = (SELECT id FROM users WHERE username = 'Alice')");
  EXPECT_EQ(error_kind(raise_point_balance_to_minimum(repository_, alice_, 50)), PointErrorKind::AccountInactive);
  EXPECT_EQ(balance_of(alice_), 10);
}

TEST_F(PointRepositoryTest, LoginFloor) {
  EXPECT_EQ(raise_point_balance_to_minimum(repository_, alice_, 5), 10);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(raise_point_balance_to_minimum(repository_, alice_, 30), 30);
  EXPECT_EQ(balance_of(alice_), 30);
  EXPECT_EQ(notified_, std::vector<std::string>{"Alice"});
}

TEST_F(PointRepositoryTest, Transfers) {
  set_negative_limit(100);
  EXPECT_EQ(error_kind(transfer_points(repository_, alice_, bob_, -1)), PointErrorKind::NegativeAmount);
  EXPECT_EQ(error_kind(transfer_points(repository_, alice_, bob_, 11)), PointErrorKind::InsufficientBalance);
  EXPECT_EQ(transfer_points(repository_, alice_, bob_, 0), (TransferredBalances{10, 10}));
  EXPECT_EQ(transfer_points(repository_, alice_, alice_, 4), (TransferredBalances{10, 10}));
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(transfer_points(repository_, alice_, bob_, 10), (TransferredBalances{0, 20}));
  EXPECT_EQ(notified_, (std::vector<std::string>{"Alice", "Bob"}));
  set_balance("Bob", std::numeric_limits<std::int64_t>::max());
  set_balance("Alice", 1);
  EXPECT_EQ(error_kind(transfer_points(repository_, alice_, bob_, 1)), PointErrorKind::ArithmeticOverflow);
  EXPECT_EQ(balance_of(alice_), 1);
}

TEST_F(PointRepositoryTest, LinkedBalance) {
  EXPECT_EQ(set_point_balance_if_changed(database_, alice_, 10), (PointBalanceChange{true, 10}));
  EXPECT_EQ(set_point_balance_if_changed(database_, alice_, -3), (PointBalanceChange{false, -3}));
  EXPECT_EQ(balance_of(alice_), -3);
  EXPECT_TRUE(notified_.empty());
}

// Through the handle's pool: concurrent deltas from many threads lose no
// update, a failed operation leaves its connection fit for the next lease,
// and a pooled connection sees what other connections wrote.
TEST_F(PointRepositoryTest, PooledConnectionsServeConcurrentDeltasWithoutLosingOne) {
  const auto attached = persistence::attach_connection_pool(database_, 4);
  const auto& pooled = database_;
  const PointRepository repository{pooled, nullptr};
  set_balance("Alice", 0);
  constexpr int kThreads = 8;
  constexpr int kDeltas = 25;
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDeltas; ++i) {
          if (!apply_point_delta(repository, alice_, 1)) ++failures[t];
          if (!read_point_balance(pooled, alice_)) ++failures[t];
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(balance_of(alice_), kThreads * kDeltas);
  const auto idle = persistence::MainConnectionPoolTesting::idle_count(*attached.pool());
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, 4u);

  EXPECT_EQ(error_kind(apply_point_delta(repository, account_id(99), 1)), PointErrorKind::AccountNotFound);
  EXPECT_EQ(error_kind(transfer_points(repository, alice_, bob_, 1'000'000)), PointErrorKind::InsufficientBalance);
  auto moved = transfer_points(repository, alice_, bob_, 10);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->sender, kThreads * kDeltas - 10);

  set_balance("Alice", 77);  // on the fixture's own connection
  auto seen = read_point_balance(pooled, alice_);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->balance, 77);
}

// A restore swaps the file under the path: a connection kept from before
// still reads the old database until the pool is cleared, which is why the
// running server attaches its pool only after a pending restore is applied.
TEST(PooledPointReads, APoolClearedAfterARestoreReadsTheRestoredDatabase) {
  brellix::testing::TempDir root;
  std::filesystem::create_directories(root.path() / "state");
  auto main = persistence::open_and_migrate_main_database(root.path() / "main.sqlite");
  ASSERT_TRUE(main) << persistence::describe(main.error());
  const auto attached = persistence::attach_connection_pool(*main, 2);
  ASSERT_EQ(read_points_settings(*main).value().revision, 1);

  auto pending = persistence::open_and_migrate_main_database(root.path() / "state" / "pending-restore.sqlite");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(write_points_settings(*pending, 1, settings::default_point_settings()));
  ASSERT_TRUE(persistence::backup_restore::make_standalone_database(*pending));
  auto applied = persistence::backup_restore::apply_pending_restore(root.path());
  ASSERT_TRUE(applied) << applied.error().message;
  ASSERT_TRUE(*applied);

  // The kept connection reads the old file, or fails on it; never the new one.
  auto stale = read_points_settings(*main);
  EXPECT_TRUE(!stale || stale->revision == 1);
  attached.pool()->clear();
  EXPECT_EQ(read_points_settings(*main).value().revision, 2);
}

}  // namespace
}  // namespace brellix::points
