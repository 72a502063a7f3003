#include "admin/statistics/realtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <regex>
#include <thread>

#include "metrics/bucket_store.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "testkit/temp_dir.h"
#include "runtime/scheduler.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeRatesTest, RateWindowsMeasureAgainstAboutAMinuteAgo) {
  RateWindow window;
  const runtime::SteadyTime start{};
  EXPECT_EQ(window.add(start, 1000), std::nullopt);        // nothing to compare with
  // A burst right after the first reading says nothing per second yet:
  // 4000 bytes in no time, or in 5 ms (which read as 800,000 B/s).
  EXPECT_EQ(window.add(start, 5000), std::nullopt);
  EXPECT_EQ(window.add(start + 5ms, 5000), std::nullopt);
  EXPECT_EQ(window.add(start + 2s, 5000), 2000u);          // against the oldest: 4000 bytes in 2 s
  // 61 s: the first reading gives way; 61,000 bytes since the second.
  EXPECT_EQ(window.add(start + 61s, 66'000), 1000u);
  // The base moves on to the youngest reading that is 60 s old.
  EXPECT_EQ(window.add(start + 70s, 75'000), (75'000u - 5000u) / 68u);
  // A counter that restarted below the base gives 0.
  EXPECT_EQ(window.add(start + 71s, 10), 0u);
  window.clear();
  EXPECT_EQ(window.add(start + 72s, 10), std::nullopt);
}

TEST(RealtimeHistoryTest, OnePointPerMinuteOverTheLastDayWithinTheCapacity) {
  KpiHistory history(3);
  auto values = [](double v) {
    std::array<std::optional<double>, 10> all{};
    all.fill(v);
    all[3] = std::nullopt;
    return all;
  };
  const std::int64_t t = 1'700'000'040;  // 40 s into a minute
  history.record(t, "a", 2, values(1));
  history.record(t + 10, "b", 2, values(2));  // same minute: replaces
  history.record(t - 5, "old", 2, values(9));  // earlier: ignored
  auto points = history.series(0);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].value, 2.0);
  EXPECT_EQ(points[0].sampled_at_utc, "b");
  EXPECT_EQ(history.series(3)[0].value, std::nullopt);
  history.record(t + 60, "c", 5, values(3));
  history.record(t + 120, "d", 5, values(4));
  history.record(t + 180, "e", 5, values(5));  // at capacity: the oldest goes
  points = history.series(9);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points.front().sampled_at_utc, "c");
  EXPECT_EQ(history.cadence_seconds(), 5u);
  history.record(t + 180 + 86'400 + 60, "f", 5, values(6));  // a day later: older points go
  EXPECT_EQ(history.series(0).size(), 1u);
}

TEST(RealtimeSnapshotTest, TheRecordInItsKeyOrder) {
  RealtimeSnapshot snapshot;
  snapshot.epoch = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  snapshot.sequence = 7;
  snapshot.expected_cadence_seconds = 5;
  snapshot.sampled_at_utc = "2026-10-17T08:05:09Z";
  snapshot.share.online_users = 3;
  snapshot.process.cpu = {metrics::CpuState::Fresh, 3.0, {}};
  snapshot.process.resident_memory_bytes = 1000;
  snapshot.process.disk_free_bytes = 50;
  snapshot.receive_bytes_per_second = 10;
  snapshot.disk_read_bytes_per_second = 4;
  for (std::size_t i = 0; i < snapshot.counters.size(); ++i) snapshot.counters[i] = i;
  snapshot.counters[1] = std::nullopt;
  EXPECT_EQ(
      write_realtime_snapshot_json(snapshot),
      R"({"epoch":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","sequence":7,"expectedCadenceSeconds":5,"snapshot":{)"
      R"("counters":{"onlineUsers":0,"userCapacity":null,"committedFiles":2,"committedBytes":3,"connectedLinks":4,)"
      R"("receivedBytesSinceStart":5,"transmittedBytesSinceStart":6,"onlineUsersPeak":7,"committedFilesPeak":8,)"
      R"("receivedBytesLastMinute":9,"transmittedBytesLastMinute":10,"loginsLastMinute":11,"searchesLastMinute":12,)"
      R"("browsesLastMinute":13,"transfersLastMinute":14,"loginsLastDay":15,"searchesLastDay":16,"browsesLastDay":17,)"
      R"("transfersLastDay":18,"loginsSinceStart":19,"searchesSinceStart":20,"transfersSinceStart":21,"uptimeSeconds":22},)"
      R"("process":{"cpuPercent":{"status":"current","value":3.0},"residentMemoryBytes":{"status":"current","value":1000}},)"
      R"("receiveBytesPerSecond":10,"transmitBytesPerSecond":0,)"
      R"("disk":{"readBytesPerSecond":4,"writeBytesPerSecond":null,"freeBytes":50,"totalBytes":null},)"
      R"("sampledAtUtc":"2026-10-17T08:05:09Z"}})");

  snapshot.process.cpu = {metrics::CpuState::Unavailable, 0, "cpu_requires_second_refresh"};
  snapshot.process.resident_memory_bytes.reset();
  snapshot.hardware = metrics::HardwareInfo{"Cpu", 2400, 8000, 4};
  snapshot.share.online_users_by_level = std::array<std::uint64_t, 6>{0, 1, 2, 0, 0, 1};
  auto document = nlohmann::ordered_json::parse(write_realtime_snapshot_json(snapshot))["snapshot"];
  EXPECT_EQ(document.begin().key(), "hardware");
  EXPECT_EQ(document["hardware"].dump(), R"({"cpuName":"Cpu","cpuFrequencyMhz":2400,"totalMemoryBytes":8000})");
  EXPECT_EQ(document["onlineUsersByLevel"].dump(), "[0,1,2,0,0,1]");
  EXPECT_FALSE(document.contains("onlineUserLevelNames"));
  EXPECT_FALSE(document.contains("activity"));
  EXPECT_FALSE(document.contains("linkedNetwork"));

  // With linked servers the network stands after the disk, unknown figures
  // as null and the shares always an array.
  admin::NetworkDocument network;
  network.servers = 2;
  network.users = 5;
  network.shares = {{"here", 3, true}, {"peer", 2, false}};
  snapshot.linked_network = network;
  document = nlohmann::ordered_json::parse(write_realtime_snapshot_json(snapshot))["snapshot"];
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[keys.size() - 3], "disk");
  EXPECT_EQ(keys[keys.size() - 2], "linkedNetwork");
  EXPECT_EQ(document["linkedNetwork"].dump(),
            R"({"servers":2,"users":5,"files":null,"bytes":null,"capacity":null,"usersPeak":null,)"
            R"("filesPeak":null,"bytesPeak":null,"shares":[{"name":"here","users":3,"local":true},)"
            R"({"name":"peer","users":2,"local":false}]})");
  // The guild's network follows the linked one.
  snapshot.guild_network = network;
  document = nlohmann::ordered_json::parse(write_realtime_snapshot_json(snapshot))["snapshot"];
  keys.clear();
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[keys.size() - 3], "linkedNetwork");
  EXPECT_EQ(keys[keys.size() - 2], "guildNetwork");
  EXPECT_EQ(document["guildNetwork"], document["linkedNetwork"]);
  EXPECT_EQ(document["process"].dump(),
            R"({"cpuPercent":{"status":"unsupported","value":null,"reason":"cpu_requires_second_refresh"},)"
            R"("residentMemoryBytes":{"status":"unsupported","value":null,"reason":"process_unavailable"}})");

  EXPECT_EQ(rfc3339_utc(1'792'224'309), "2026-10-17T08:05:09Z");
  EXPECT_TRUE(std::regex_match(random_uuid_text(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(RealtimeHistoryTest, TheStoredMinutesOfTheLastDayFillTheHistory) {
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  const std::int64_t now = 1'700'006'400;
  {
    auto connection = persistence::open_main_database(*database);
    ASSERT_TRUE(connection);
    for (std::int64_t start : {now - 90'000, now - 120, now - 60}) {
      metrics::MetricBucketRow row;
      row.bucket_start_utc = start;
      row.summary = {12.5, 20, 1000, 1000, 1};
      row.kpis.online_users = 4;
      row.kpis.disk_free_bytes = 77;
      ASSERT_TRUE(metrics::write_bucket(*connection, row));
    }
  }
  KpiHistory history(1440);
  ASSERT_TRUE(load_kpi_history(history, *database, now));
  auto users = history.series(0);
  ASSERT_EQ(users.size(), 2u);  // the day-old minute is left out
  EXPECT_EQ(users[0].value, 4.0);
  EXPECT_EQ(users[0].sampled_at_utc, rfc3339_utc(now - 120));
  EXPECT_EQ(history.series(3)[1].value, 12.5);
  EXPECT_EQ(history.series(2)[1].value, std::nullopt);
  EXPECT_EQ(history.series(9)[1].value, 77.0);
}

class RealtimeTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RealtimeKpiInputs inputs;
    inputs.clock = &clock_;
    inputs.activity = activity_;
    inputs.share_capacity = [this] {
      ShareCapacitySample sample;
      sample.online_users = online_.load();
      sample.received_bytes = received_.load();
      return sample;
    };
    service_ = std::make_shared<RealtimeKpiService>(inputs);
    auto [sender, receiver] = runtime::make_watch(false);
    shutdown_.emplace(std::move(sender));
    boost::asio::co_spawn(boost::asio::make_strand(scheduler_.executor()),
                          run_realtime_kpi_task(service_, samples_, receiver),
                          [done = ended_](std::exception_ptr) { done->set_value(); });
  }
  void TearDown() override {
    shutdown_->send(true);
    EXPECT_EQ(ended_->get_future().wait_for(5s), std::future_status::ready);
  }
  static bool eventually(const std::function<bool()>& done) { return brellix::testing::wait_until(done, 2500ms); }
  void sample(std::optional<std::uint64_t> disk_read = std::nullopt) {
    metrics::ProcessSample next;
    next.cpu = {metrics::CpuState::Fresh, 1.5, {}};
    next.disk_read_bytes = disk_read;
    next.disk_write_bytes = disk_read;
    samples_->samples.send(next);
  }
  // The next record the view sees.
  nlohmann::json next_record(runtime::WatchReceiver<std::shared_ptr<const std::string>>& view) {
    nlohmann::json record;
    if (!eventually([&] { return view.has_changed().value_or(false); })) return record;
    return nlohmann::json::parse(*view.borrow_and_update());
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<observability::ActivityCounters> activity_ = std::make_shared<observability::ActivityCounters>();
  std::shared_ptr<metrics::RealtimeSamples> samples_ = std::make_shared<metrics::RealtimeSamples>();
  std::atomic<std::uint64_t> online_{2};
  std::atomic<std::uint64_t> received_{0};
  std::shared_ptr<RealtimeKpiService> service_;
  std::optional<runtime::WatchSender<bool>> shutdown_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
};

TEST_F(RealtimeTaskTest, SnapshotsAreNumberedAcrossViewersAndOnlyWhileSomebodyWatches) {
  // Before any view: the sequence-0 record, and the sampler is not asked.
  auto first = service_->subscribe_metrics();
  EXPECT_EQ(nlohmann::json::parse(*first.snapshots.borrow())["sequence"], 0);
  ASSERT_TRUE(eventually([&] { return samples_->subscribers.load() == 1; }));
  sample();
  auto record = next_record(first.snapshots);
  ASSERT_FALSE(record.is_null());
  EXPECT_EQ(record["sequence"], 1);
  EXPECT_EQ(record["epoch"], service_->epoch());
  EXPECT_EQ(record["expectedCadenceSeconds"], 2);
  EXPECT_EQ(record["snapshot"]["counters"]["onlineUsers"], 2);
  EXPECT_EQ(record["snapshot"]["disk"]["readBytesPerSecond"], nullptr);
  EXPECT_EQ(service_->history().series(0).size(), 1u);

  // Two views hold one sampler subscription; the slower cadence shows.
  auto second = service_->open_view();
  samples_->cadence_mode = 2;
  sample();
  EXPECT_EQ(next_record(first.snapshots)["expectedCadenceSeconds"], 10);
  EXPECT_EQ(samples_->subscribers.load(), 1u);

  // Everybody leaves: the subscription goes; a later view goes on counting.
  first.view.reset();
  second.reset();
  ASSERT_TRUE(eventually([&] { return samples_->subscribers.load() == 0; }));
  sample();
  auto again = service_->subscribe_metrics();
  ASSERT_TRUE(eventually([&] { return samples_->subscribers.load() == 1; }));
  again.snapshots.borrow_and_update();
  samples_->cadence_mode = 1;
  sample();
  auto later = next_record(again.snapshots);
  EXPECT_EQ(later["sequence"], 3);
  EXPECT_EQ(later["expectedCadenceSeconds"], 5);
  EXPECT_EQ(later["epoch"], service_->epoch());
}

TEST_F(RealtimeTaskTest, DiskAndNetworkRatesFollowTheirCounters) {
  auto view = service_->subscribe_metrics();
  ASSERT_TRUE(eventually([&] { return samples_->subscribers.load() == 1; }));
  sample(1000);
  auto first = next_record(view.snapshots);
  EXPECT_EQ(first["snapshot"]["disk"]["readBytesPerSecond"], nullptr);  // the window was empty
  clock_.advance(2s);
  received_ = 4000;
  sample(3000);
  auto second = next_record(view.snapshots);
  EXPECT_EQ(second["snapshot"]["disk"]["readBytesPerSecond"], 1000);
  EXPECT_EQ(second["snapshot"]["receiveBytesPerSecond"], 2000);
  // Without disk counters the rates are absent, and they start afresh after.
  sample();
  EXPECT_EQ(next_record(view.snapshots)["snapshot"]["disk"]["writeBytesPerSecond"], nullptr);
  clock_.advance(2s);
  sample(9000);
  EXPECT_EQ(next_record(view.snapshots)["snapshot"]["disk"]["readBytesPerSecond"], nullptr);
}

}  // namespace
}  // namespace brellix::admin
