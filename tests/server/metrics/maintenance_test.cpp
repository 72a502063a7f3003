#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>
#include <limits>

#include "metrics/bucket_store.h"
#include "metrics/rollup.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::metrics {
namespace {

// 2026-01-01T00:00:00Z; a multiple of 7,200.
constexpr std::int64_t kNow = 1'767'225'600;
constexpr std::int64_t kDay = 86'400;

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(temp_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    auto connection = persistence::open_main_database(*database);
    ASSERT_TRUE(connection);
    connection_ = std::move(*connection);
  }

  void add(std::int64_t start, std::int64_t width, double cpu = 10, std::uint64_t samples = 1) {
    MetricBucketRow row{start, width, {cpu, cpu, 100, 100, samples}, {}};
    row.kpis.searches = 1;
    ASSERT_TRUE(write_bucket(connection_, row));
  }

  std::int64_t count(std::int64_t width) {
    auto s = connection_.prepare("SELECT COUNT(*) FROM metric_buckets WHERE bucket_width_seconds = ?1");
    EXPECT_TRUE(s->bind(1, width));
    EXPECT_TRUE(*s->step());
    return *s->column_int64(0);
  }

  MetricMaintenanceReport run(std::int64_t now, std::uint32_t days, std::uint64_t limit = 1000) {
    return run_metric_maintenance(connection_, state_, {1000, limit, now, days});
  }

  testing::TempDir temp_;
  persistence::Connection connection_;
  MetricMaintenanceState state_;
};

TEST_F(MaintenanceTest, MeasurementsThatAreNotFiniteAreStoredAsAbsent) {
  MetricBucketRow row{600, 60, {10, 10, 100, 100, 1}, {}};
  row.kpis.online_users = std::numeric_limits<double>::infinity();
  row.kpis.committed_files = std::numeric_limits<double>::quiet_NaN();
  row.kpis.connected_links = 2;
  ASSERT_TRUE(write_bucket(connection_, row));
  auto stored = read_bucket(connection_, 600, 60);
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->kpis.online_users);
  EXPECT_FALSE((*stored)->kpis.committed_files);
  EXPECT_EQ((*stored)->kpis.connected_links, 2);
}

TEST_F(MaintenanceTest, RollupFoldsAndMergesWithAnExistingTarget) {
  for (int i = 0; i < 5; ++i) add(600 + 60 * i, 60, 10.0 * (i + 1));
  add(900, 60);  // the next target bucket, after the cutoff
  auto folded = rollup_metric_buckets(connection_, {60, 300, 900}, 1000);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->buckets, 1u);
  EXPECT_EQ(folded->rows, 5u);
  auto target = read_bucket(connection_, 600, 300);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->summary.sample_count, 5u);
  EXPECT_DOUBLE_EQ((*target)->summary.cpu_average, 30);
  EXPECT_EQ((*target)->kpis.searches, 5);
  EXPECT_EQ(count(60), 1);

  // A late minute row of the same target bucket merges into it.
  add(660, 60, 90);
  ASSERT_EQ(rollup_metric_buckets(connection_, {60, 300, 900}, 1000)->buckets, 1u);
  target = read_bucket(connection_, 600, 300);
  EXPECT_EQ((*target)->summary.sample_count, 6u);
  EXPECT_DOUBLE_EQ((*target)->summary.cpu_average, 40);
  EXPECT_EQ((*target)->kpis.searches, 6);

  for (const RollupStep bad : {RollupStep{60, 60, 900}, RollupStep{300, 60, 900}, RollupStep{60, 250, 900}}) {
    auto refused = rollup_metric_buckets(connection_, bad, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MetricError::ConstraintFailed);
  }
}

TEST_F(MaintenanceTest, OneDayRetentionDeletesMinutesWithoutRollup) {
  add(kNow - 2 * kDay, 60);
  add(kNow - kDay - 60, 60);  // ends exactly at the cutoff: expired
  add(kNow - kDay - 30 - 30, 60);
  add(kNow - kDay, 60);       // ends after the cutoff: kept
  auto report = run(kNow, 1);
  EXPECT_EQ(report.mark, MaintenanceMark::Completed);
  EXPECT_EQ(report.buckets_rolled_up, 0u);
  EXPECT_EQ(report.metric_rows_deleted, 2u);
  EXPECT_EQ(count(60), 1);
  EXPECT_EQ(count(300), 0);
}

TEST_F(MaintenanceTest, EightDaysRunsTwoStepsNotTheThird) {
  add(kNow - 2 * kDay, 60);
  add(kNow - 8 * kDay + 3600, 300);  // older than seven days, within retention
  add(kNow - 8 * kDay + 7200, 1800);
  add(kNow - 35 * kDay, 1800);  // would fold into 7200 if the third step ran
  auto report = run(kNow, 8);
  EXPECT_EQ(report.mark, MaintenanceMark::Completed);
  EXPECT_EQ(count(60), 0);
  EXPECT_EQ(count(300), 1);   // the folded minute, too recent for the next step
  EXPECT_EQ(count(1800), 2);  // the folded 300 row and the one already there
  EXPECT_EQ(count(7200), 0);
  EXPECT_EQ(report.buckets_rolled_up, 2u);
  EXPECT_EQ(report.metric_rows_deleted, 1u);  // the 35-day-old row, expired
}

TEST_F(MaintenanceTest, ClockRollbackSkipsAndKeepsTheState) {
  ASSERT_EQ(run(kNow, 90).mark, MaintenanceMark::Completed);
  const auto before = state_;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(kNow - 1, 90).mark, MaintenanceMark::Skipped);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "metric maintenance skipped after clock rollback\n");
  EXPECT_EQ(state_.last_run, before.last_run);
  EXPECT_EQ(state_.cutoff_300, before.cutoff_300);
}

TEST_F(MaintenanceTest, DeleteLimitTakesTheOldestFirst) {
  // One transaction: 1,500 commits, each waiting for the disk, can outlast
  // the test's time on a busy machine.
  ASSERT_TRUE(connection_.execute_batch("BEGIN"));
  for (int i = 0; i < 1500; ++i) add(kNow - 10 * kDay - 60 * (1500 - i), 60);
  ASSERT_TRUE(connection_.execute_batch("COMMIT"));
  add(kNow - 20 * kDay, 300);
  auto first = run(kNow, 1, 1000);
  EXPECT_EQ(first.metric_rows_deleted, 1000u);
  EXPECT_EQ(count(300), 0);  // the oldest across widths went first
  EXPECT_EQ(count(60), 501);
  auto second = run(kNow + 60, 1, 1000);
  EXPECT_EQ(second.metric_rows_deleted, 501u);
  EXPECT_EQ(count(60), 0);
}

TEST_F(MaintenanceTest, AuditCutoffIsExclusive) {
  const auto cutoff = format_occurred_at((kNow - 90 * kDay) * 1000);
  const auto older = format_occurred_at((kNow - 90 * kDay) * 1000 - 1);
  ASSERT_TRUE(cutoff && older);
  EXPECT_EQ(*cutoff, "2025-10-03T00:00:00.000Z");
  for (const auto& at : {*cutoff, *older}) {
    auto s = connection_.prepare(
        "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES (?1, 'a', "
        "'server.restart', 't', 'success', '{}')");
    ASSERT_TRUE(s->bind_text(1, at));
    ASSERT_TRUE(s->run());
  }
  auto report = run(kNow, 90);
  EXPECT_EQ(report.audit_rows_deleted, 1u);
  auto left = persistence::query_optional_text(connection_, "SELECT occurred_at FROM audit_events");
  EXPECT_EQ(**left, *cutoff);
  EXPECT_FALSE(format_occurred_at(253'402'300'800'000));  // year 10000
}

TEST_F(MaintenanceTest, BusyDatabaseIsKindOne) {
  auto other = persistence::open_main_database_file(temp_.path() / "main.sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(connection_.set_busy_timeout(10));
  auto report = run(kNow, 90);
  EXPECT_EQ(report.mark, MaintenanceMark::Failed);
  EXPECT_EQ(report.error, MetricError::Busy);
  EXPECT_FALSE(state_.has_last_run);
}

TEST(LogFileNames, DatedNamesOnly) {
  EXPECT_TRUE(is_operation_log_file_name("operations-2026-01-05.jsonl"));
  EXPECT_FALSE(is_operation_log_file_name("operations-2026-1-05.jsonl"));
  EXPECT_TRUE(is_diagnostic_log_file_name("diagnostic-20260105.log"));
  EXPECT_FALSE(is_diagnostic_log_file_name("diagnostic-2026015.log"));
  EXPECT_TRUE(is_channel_log_file_name("#a-b-20260105.log"));
  EXPECT_TRUE(is_channel_log_file_name("x-20260105.log"));
  EXPECT_FALSE(is_channel_log_file_name("-20260105.log"));
  EXPECT_FALSE(is_channel_log_file_name("x-2026010a.log"));
}

TEST(LogFilePruning, OldFilesGoNewLinksAndOthersStay) {
  testing::TempDir dir;
  auto make = [&](const std::string& name, std::int64_t mtime) {
    std::ofstream(dir.path() / name) << "x";
    const struct utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(::utime((dir.path() / name).c_str(), &times), 0);
  };
  make("operations-2025-01-01.jsonl", kNow - 100 * kDay);
  make("diagnostic-20250101.log", kNow - 100 * kDay);
  make("operations-2025-1-01.jsonl", kNow - 100 * kDay);
  make("#chat-20250101.log", kNow - 100 * kDay);
  make("#new-20251231.log", kNow + kDay);  // a future write time
  make("\xff-20250101.log", kNow - 100 * kDay);  // not valid text: never judged
  std::filesystem::create_symlink(dir.path() / "#new-20251231.log", dir.path() / "#link-20250101.log");

  ASSERT_TRUE(prune_operation_log_files(dir.path(), kNow, 90));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "operations-2025-01-01.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "diagnostic-20250101.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "operations-2025-1-01.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "#chat-20250101.log"));

  // The diagnostic log of the same folder is shaped like a channel log but
  // follows the other retention: a shorter channel retention leaves it.
  make("diagnostic-20251201.log", kNow - 30 * kDay);
  make("#chat-20251201.log", kNow - 30 * kDay);
  ASSERT_TRUE(prune_channel_log_files(dir.path(), kNow, 7));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "diagnostic-20251201.log"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "#chat-20251201.log"));

  ASSERT_TRUE(prune_channel_log_files(dir.path(), kNow, 90));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "#chat-20250101.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "#new-20251231.log"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "#link-20250101.log"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "\xff-20250101.log"));

  EXPECT_FALSE(prune_channel_log_files(dir.path() / "missing", kNow, 90));
  EXPECT_FALSE(prune_channel_log_files(dir.path(), 10, 90));  // cutoff before 1970
}

}  // namespace
}  // namespace brellix::metrics
