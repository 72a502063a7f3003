// GET /api/v1/statistics over loopback HTTP, as the management API family
// the server runs serves it: the stored buckets of each range, clamped to
// the retention the operator stored, the default range, refused ranges and
// methods, and the bucket documents' fields.
#include "admin/statistics/statistics_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "admin/management/api_routes.h"
#include "metrics/bucket_store.h"
#include "runtime/clock.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "settings/store/snapshot_load.h"
#include "testkit/manual_clock.h"

namespace brellix::admin {
namespace {

using admin::testing::curl_request;

constexpr std::int64_t kNow = 1'704'067'200;  // the manual clock's start, a multiple of 7200

metrics::MetricBucketRow bucket(std::int64_t start, std::int64_t width, double cpu) {
  metrics::MetricBucketRow row;
  row.bucket_start_utc = start;
  row.bucket_width_seconds = width;
  row.summary = metrics::MetricBucketSummary{cpu, cpu + 1, 1000.5, 2048, 4};
  return row;
}

class StatisticsRoutes : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    auto connection = connect();
    // Half an hour, three hours, three days, ten days and a hundred days ago.
    for (const auto& row : {bucket(kNow - 1'800, 60, 3), bucket(kNow - 10'800, 300, 12.5),
                            bucket(kNow - 3 * 86'400, 7'200, 40), bucket(kNow - 10 * 86'400, 7'200, 45),
                            bucket(kNow - 100 * 86'400, 7'200, 50)}) {
      ASSERT_TRUE(metrics::write_bucket(connection, row));
    }
  }
  void TearDown() override {
    served_.reset();
    AccountDatabaseTest::TearDown();
  }
  // The runtime settings as the server stores them, with the operator's
  // retention; the administration bootstrap keeps its own default of 90.
  void store_retention(std::uint32_t days) {
    if (!stored_) {
      auto record = settings::load_or_bootstrap_settings_snapshot(database_, "host.test");
      ASSERT_TRUE(record);
      stored_ = true;
    }
    exec("UPDATE app_settings SET json_value = json_set(json_value, '$.retentionDays', " + std::to_string(days) +
         ") WHERE section = 'open_nap_runtime'");
  }
  void serve() {
    ManagementApiParts parts;
    parts.database = database_;
    parts.data_root = dir_.path();
    parts.bootstrap = AdminRouterContext{};
    parts.bootstrap->server_hostname = "host";
    parts.bootstrap->server_time_zone = "UTC";
    parts.bootstrap->retention_days = 90;
    parts.pool = &pool_;
    parts.clock = &clock_;
    parts.executor = scheduler_.executor();
    auto router = std::make_shared<const http::Router>(management_api_routes(std::move(parts)));
    served_ = std::make_unique<admin::testing::ServedHandler>(router, admin::testing::router_handler(router));
  }
  std::vector<std::int64_t> starts_of(const std::string& query, const std::string& range) {
    const auto answer = get("/api/v1/statistics" + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) return {};
    const auto document = nlohmann::json::parse(answer.body);
    EXPECT_EQ(document.at("range"), range);
    std::vector<std::int64_t> starts;
    for (const auto& point : document.at("points")) starts.push_back(point.at("bucketStartUtc").get<std::int64_t>());
    return starts;
  }
  admin::testing::CurlAnswer get(const std::string& path) { return curl_request(served_->port(), "GET", path); }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::BlockingPool pool_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
  bool stored_ = false;
};

TEST_F(StatisticsRoutes, EachRangeAnswersTheBucketsWithinItAndTheStoredRetention) {
  struct Case {
    std::optional<std::uint32_t> stored_retention;  // none: no stored settings, 90 days
    std::string query;
    std::string range;
    std::vector<std::int64_t> starts;
  };
  const std::vector<Case> cases{
      {std::nullopt, "", "24h", {kNow - 10'800, kNow - 1'800}},
      {std::nullopt, "?range=1h", "1h", {kNow - 1'800}},
      {std::nullopt, "?range=7d", "7d", {kNow - 3 * 86'400, kNow - 10'800, kNow - 1'800}},
      {std::nullopt, "?range=90d", "90d", {kNow - 10 * 86'400, kNow - 3 * 86'400, kNow - 10'800, kNow - 1'800}},
      // A range beyond the retention reads only what the retention keeps.
      {7, "?range=30d", "30d", {kNow - 3 * 86'400, kNow - 10'800, kNow - 1'800}},
      {2, "?range=30d", "30d", {kNow - 10'800, kNow - 1'800}},
      {30, "?range=90d", "90d", {kNow - 10 * 86'400, kNow - 3 * 86'400, kNow - 10'800, kNow - 1'800}},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " retention " + (c.stored_retention ? std::to_string(*c.stored_retention) : "none"));
    if (c.stored_retention) store_retention(*c.stored_retention);
    EXPECT_EQ(starts_of(c.query, c.range), c.starts);
  }
}

TEST_F(StatisticsRoutes, ABucketCarriesItsSevenFieldsInOrder) {
  serve();
  const auto answer = get("/api/v1/statistics?range=1h");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"range":"1h","points":[{"bucketStartUtc":1704065400,"bucketWidthSeconds":60,"cpuAverage":3.0,)"
            R"("cpuMaximum":4.0,"memoryAverage":1000.5,"memoryMaximum":2048,"sampleCount":4}]})");
}

TEST_F(StatisticsRoutes, AnUnknownRangeOrMethodIsRefused) {
  serve();
  const auto unknown = get("/api/v1/statistics?range=2h");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"invalid_range"})");
  EXPECT_EQ(get("/api/v1/statistics?range=").status, 400);
  EXPECT_EQ(curl_request(served_->port(), "POST", "/api/v1/statistics").status, 405);
}

TEST(StatisticsResponse, AMeasurementThatIsNotFiniteIsNullAndTheOtherFieldsStay) {
  auto row = bucket(600, 300, std::numeric_limits<double>::quiet_NaN());
  row.summary.memory_average = std::numeric_limits<double>::infinity();
  const auto document = nlohmann::json::parse(write_statistics_response("24h", std::vector{row}));
  const auto& point = document.at("points").at(0);
  EXPECT_TRUE(point.at("cpuAverage").is_null());
  EXPECT_TRUE(point.at("cpuMaximum").is_null());
  EXPECT_TRUE(point.at("memoryAverage").is_null());
  EXPECT_EQ(point.at("memoryMaximum"), 2048);
  EXPECT_EQ(point.at("sampleCount"), 4);
  EXPECT_EQ(point.size(), 7u);
}

}  // namespace
}  // namespace brellix::admin
