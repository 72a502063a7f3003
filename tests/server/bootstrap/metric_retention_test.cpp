#include "bootstrap/metric_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "settings/store/open_nap_settings.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::bootstrap {
namespace {

namespace fs = std::filesystem;

// A file in `folder` whose last change lies `days` days back.
fs::path aged_file(const fs::path& folder, const std::string& name, int days) {
  const fs::path path = folder / name;
  std::ofstream(path) << "x";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  return path;
}

struct RetentionFixture {
  testing::TempDir temp;
  fs::path logs = temp.path() / "logs";
  std::optional<persistence::MainDatabase> database;
  std::optional<metrics::MetricWorkerHandle> worker;
  settings::OpenNapSettings settings;

  RetentionFixture() {
    fs::create_directories(logs);
    auto opened = persistence::open_and_migrate_main_database(temp.path() / "main.sqlite");
    EXPECT_TRUE(opened);
    database.emplace(*opened);
    auto started = metrics::start_metric_worker(*database, 1);
    EXPECT_TRUE(started);
    worker.emplace(*started);
    auto first = settings::default_settings_snapshot("retention.example");
    EXPECT_TRUE(first);
    settings = *first;
  }
  ~RetentionFixture() {
    (void)worker->stop();
    (void)worker->join();
  }
  // The minute's record, after which the worker prunes as it does every
  // minute.
  std::expected<void, metrics::MetricError> record_a_minute() const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return worker->record_minute(metrics::MinuteProcessRecord{std::nullopt, now, 0, 0});
  }
};

TEST(MetricRetention, TheWorkerPrunesByTheStoredRetentionPeriods) {
  RetentionFixture f;
  f.settings.channel_log_retention_days = 5;
  f.settings.retention_days = 30;
  const auto old_channel = aged_file(f.logs, "#lobby-20260101.log", 10);
  const auto young_channel = aged_file(f.logs, "#chat-20260101.log", 2);
  const auto month_old_operations = aged_file(f.logs, "operations-2026-01-01.jsonl", 20);
  const auto old_operations = aged_file(f.logs, "operations-2025-11-01.jsonl", 40);

  ASSERT_TRUE(f.worker->update_settings(metric_worker_settings(f.settings, f.logs)));
  ASSERT_TRUE(f.record_a_minute());

  EXPECT_FALSE(fs::exists(old_channel));  // older than the 5 channel days
  EXPECT_TRUE(fs::exists(young_channel));
  EXPECT_TRUE(fs::exists(month_old_operations));  // within the 30 days
  EXPECT_FALSE(fs::exists(old_operations));
}

TEST(MetricRetention, ASavedChannelLogRetentionReachesTheWorker) {
  RetentionFixture f;
  runtime::BlockingPool pool;
  const auto start = metric_worker_settings(f.settings, f.logs);
  ASSERT_EQ(start.channel_log_retention_days, 90u);
  ASSERT_TRUE(f.worker->update_settings(start));
  settings::OpenNapSettingsControl control(settings::OpenNapSettingsRecord{f.settings, 1, {}});
  link_channel_log_retention(control, *f.worker, start, pool);

  const auto channel = aged_file(f.logs, "#lobby-20260101.log", 10);
  ASSERT_TRUE(f.record_a_minute());
  ASSERT_TRUE(fs::exists(channel));  // 10 days are within the 90 of the start

  auto saved = f.settings;
  saved.channel_log_retention_days = 3;
  ASSERT_TRUE(settings::publish_settings(control, saved, 2));
  // The worker takes the new period from the pool; wait for it, bounded. Each
  // look records a minute, the step that prunes with the period it holds.
  bool recorded = true;
  (void)brellix::testing::wait_until(
      [&] {
        if (!fs::exists(channel)) return true;
        recorded = f.record_a_minute().has_value();
        return !recorded;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(fs::exists(channel));
  pool.stop();
}

}  // namespace
}  // namespace brellix::bootstrap
