// The jobs' context over the effects fixture's registry and egress, a
// migrated main.sqlite in a temporary data root and the manual clock, whose
// wall time starts an hour after the real one (so that terminals logged in
// by the test are older than any grace time the jobs compare with).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "background/jobs.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/activity.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "testkit/command_runtime_fixture.h"
#include "settings/store/snapshot_load.h"
#include "testkit/manual_clock.h"
#include "testkit/temp_dir.h"

namespace brellix::background::testing {

using features::testing::drain_runtime;
using features::testing::ReceivedFrame;
using features::testing::RuntimeTerminal;

class BackgroundTest : public features::testing::EffectsTest {
 protected:
  BackgroundTest() {
    auto opened = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    EXPECT_TRUE(opened);
    if (opened) database_ = std::make_shared<const persistence::MainDatabase>(*opened);
    EXPECT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "srv"));
  }

  void exec(std::string_view sql) {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(sql));
  }

  JobContext context() {
    // What the start-up gives: statistics over no share store (local totals
    // read as 0, no linked servers), fresh activity counters and share
    // tracking.
    features::StatisticsSourceParts statistics;
    statistics.pool = &scheduler_.blocking_pool();
    return JobContext{
        .clock = clock_,
        .pool = scheduler_.blocking_pool(),
        .runtime = delivered(builder().accounts(nullptr, database_).max_payload(8192)),
        .remote_users = remote_users_,
        .statistics = std::make_shared<features::ServerStatisticsSources>(std::move(statistics)),
        .activity = std::make_shared<observability::ActivityCounters>(),
        .settings = [this] { return snapshot_; },
        .share_tracking = std::make_shared<features::ShareTrackingTables>(),
    };
  }

  template <typename T>
  T run(runtime::Awaitable<T> task) {
    auto result = scheduler_.block_on(std::move(task));
    EXPECT_TRUE(result);
    return std::move(*result);
  }
  void run(runtime::Awaitable<void> task) { EXPECT_TRUE(scheduler_.block_on(std::move(task))); }

  ::brellix::testing::TempDir dir_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  brellix::testing::ManualClock clock_{std::chrono::system_clock::now() + std::chrono::hours(1)};
  runtime::Scheduler scheduler_;
  std::shared_ptr<settings::OpenNapSettings> snapshot_ = std::make_shared<settings::OpenNapSettings>();
};

}  // namespace brellix::background::testing
