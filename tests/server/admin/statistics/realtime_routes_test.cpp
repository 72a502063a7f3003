// The realtime routes over loopback HTTP: the metrics stream read
// incrementally (the current frame at once, the latest of a burst, a
// heartbeat on the manual clock, the view counted until the client goes)
// and the 13 series of the dashboard history.
#include "admin/statistics/realtime_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "runtime/clock.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;

class RealtimeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RealtimeKpiInputs inputs;
    inputs.clock = &clock_;
    inputs.activity = activity_;
    service_ = std::make_shared<RealtimeKpiService>(inputs);
    auto router = std::make_shared<const http::Router>(realtime_routes(RealtimeRoutesState{service_}));
    served_ = std::make_unique<admin::testing::ServedHandler>(router, admin::testing::router_handler(router));
  }
  void TearDown() override { served_.reset(); }
  void publish(std::uint64_t sequence) {
    RealtimeSnapshot snapshot;
    snapshot.epoch = service_->epoch();
    snapshot.sequence = sequence;
    snapshot.sampled_at_utc = rfc3339_utc(1'700'000'000 + static_cast<std::int64_t>(sequence) * 60);
    snapshot.share.online_users = sequence;
    service_->publish(snapshot);
  }
  static bool eventually(const std::function<bool()>& done) { return brellix::testing::wait_until(done, 2500ms); }

  brellix::testing::ManualClock clock_;
  std::shared_ptr<observability::ActivityCounters> activity_ = std::make_shared<observability::ActivityCounters>();
  std::shared_ptr<RealtimeKpiService> service_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(RealtimeRoutes, TheStreamSendsTheCurrentFrameTheLatestOfABurstAndHeartbeats) {
  publish(1);
  const std::string request = "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    admin::testing::StreamReader reader(served_->port(), request);
    ASSERT_TRUE(reader.wait_for("id: " + service_->epoch() + ":1\n"));
    EXPECT_NE(reader.seen().find("event: metrics\n"), std::string::npos);
    EXPECT_NE(reader.seen().find("text/event-stream"), std::string::npos);
    EXPECT_EQ(service_->viewers(), 1u);
    // Two frames before the client reads: the stream carries the later one.
    ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
    publish(2);
    publish(3);
    ASSERT_TRUE(reader.wait_for("id: " + service_->epoch() + ":3\n"));
    ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
    clock_.advance(15s);
    ASSERT_TRUE(reader.wait_for(": heartbeat\n"));
  }
  // The client went away: the stream notices at its next write, and the
  // view ends with it.
  for (int beat = 0; beat < 5 && service_->viewers() != 0; ++beat) {
    ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
    clock_.advance(15s);
    (void)eventually([this] { return service_->viewers() == 0; });
  }
  EXPECT_EQ(service_->viewers(), 0u);
}

TEST_F(RealtimeRoutes, TheDashboardHistoryHasThirteenSeriesInCodeOrder) {
  std::array<std::optional<double>, 10> values{};
  values[0] = 4;
  values[9] = 1.5;
  service_->history().record(1'700'000'040, "2023-11-14T22:14:00Z", 60, values);
  // A minute with three searches closes.
  activity_->search_minutes.add(3);
  activity_->search_minutes.advance();
  (void)service_->minute_kpis();
  const auto document = nlohmann::json::parse(admin::testing::curl_request(served_->port(), "GET",
                                                                         "/api/v1/dashboard/history")
                                                  .body);
  std::vector<std::string> ids;
  for (const auto& series : document["series"]) ids.push_back(series["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"online_users", "committed_files", "connected_links", "cpu_percent",
                                           "resident_memory_bytes", "receive_bytes_per_second",
                                           "transmit_bytes_per_second", "searches", "transfers", "browses",
                                           "disk_read_bytes_per_second", "disk_write_bytes_per_second",
                                           "disk_free_bytes"}));
  EXPECT_EQ(document["series"][0]["points"].dump(), R"([{"sampledAtUtc":"2023-11-14T22:14:00Z","value":4.0}])");
  EXPECT_EQ(document["series"][12]["points"][0]["value"], 1.5);
  ASSERT_EQ(document["series"][7]["points"].size(), 1u);
  EXPECT_EQ(document["series"][7]["points"][0]["value"], 3.0);
  EXPECT_EQ(document["series"][7]["expectedCadenceSeconds"], 60);
}

}  // namespace
}  // namespace brellix::admin
