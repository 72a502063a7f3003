#include "metrics/metric_worker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "metrics/bucket_store.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix::metrics {
namespace {

TEST(MetricWorkerTest, MinutesBecomeBucketsAndStopEndsTheWorker) {
  testing::TempDir temp;
  auto database = persistence::open_and_migrate_main_database(temp.path() / "main.sqlite");
  ASSERT_TRUE(database);
  brellix::testing::ManualClock clock;  // 2024-01-01T00:00:00Z
  const std::int64_t now = 1'704'067'200;
  auto worker = start_metric_worker(*database, 4, observability::WallClock(clock));
  ASSERT_TRUE(worker);

  std::filesystem::create_directories(temp.path() / "logs");
  std::ofstream(temp.path() / "logs" / "#old-20200101.log") << "x";  // written now: kept
  ASSERT_TRUE(worker->update_settings({90, 0, temp.path() / "logs"}));

  MinuteProcessRecord record{std::nullopt, now - 30, 200, 1000};
  ASSERT_TRUE(worker->record_minute(record));
  MetricKpis kpis;
  kpis.searches = 3;
  record = {kpis, now - 50, 100, 3000};  // the same minute again, as after a restart
  ASSERT_TRUE(worker->record_minute(record));  // and maintains, as every minute

  auto connection = persistence::open_main_database(*database);
  auto row = read_bucket(*connection, now - 60, 60);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->summary.sample_count, 2u);
  EXPECT_DOUBLE_EQ((*row)->summary.cpu_average, 37.5);  // (50 + 25) / 2 after dividing by 4 processors
  EXPECT_DOUBLE_EQ((*row)->summary.memory_average, 2000);
  EXPECT_EQ((*row)->summary.memory_maximum, 3000u);
  EXPECT_EQ((*row)->kpis.searches, 3);
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "logs" / "#old-20200101.log"));

  EXPECT_TRUE(worker->stop());
  EXPECT_TRUE(worker->join());
  EXPECT_EQ(worker->stop().error(), MetricError::QueueClosed);
  EXPECT_EQ(worker->record_minute(record).error(), MetricError::QueueClosed);
  EXPECT_EQ(describe(MetricError::QueueClosed), "metric command queue is closed");
}

}  // namespace
}  // namespace brellix::metrics
