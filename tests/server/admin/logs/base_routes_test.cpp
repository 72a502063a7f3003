// The base routes over loopback HTTP: readiness, the status document with
// the stored interface locale, the operation-log health counters, the live
// operation log read incrementally by a raw client (snapshot, live events,
// resume by Last-Event-ID, heartbeats on the manual clock) and its history
// pages.
#include "admin/logs/base_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "admin/settings/settings_routes.h"
#include "persistence/migrations.h"
#include "runtime/clock.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "settings/store/ui_locale_section.h"
#include "testkit/manual_clock.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
using admin::testing::curl_request;
using observability::OperationCategory;
using observability::OperationEvent;

OperationEvent numbered(OperationCategory category, std::int64_t n) {
  OperationEvent event{"test.event", category, std::nullopt, {}};
  event.with("n", n);
  return event;
}

class BaseRoutes : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    feed_.emplace(log_->feed().subscribe());
  }
  void TearDown() override {
    served_.reset();
    if (log_) log_->shutdown(5s);
    AccountDatabaseTest::TearDown();
  }
  void serve(BaseRouterState state) {
    state.pool = &pool_;
    state.clock = &clock_;
    state.executor = scheduler_.executor();
    auto router = std::make_shared<const http::Router>(base_routes(std::move(state)));
    served_ = std::make_unique<admin::testing::ServedHandler>(router, admin::testing::router_handler(router));
  }
  BaseRouterState full_state() {
    BaseRouterState state;
    state.bootstrap = AdminRouterContext{};
    state.bootstrap->server_hostname = "host";
    state.bootstrap->server_time_zone = "Asia/Tokyo";
    state.log = log_;
    state.log_output = database_;
    state.settings = database_;
    state.data_root = dir_.path();
    state.ready = ready_;
    return state;
  }
  // Records the event and answers its position once the feed carried it.
  observability::OperationLogPosition record(const OperationEvent& event) {
    EXPECT_EQ(log_->record(event), observability::OperationQueueResult::Queued);
    auto got = runtime::blocking_wait_for(feed_->source());
    return std::get<observability::OperationFeedItem>(got).position;
  }
  admin::testing::CurlAnswer get(const std::string& path) { return curl_request(served_->port(), "GET", path); }
  std::string stream_request(const std::string& extra = {}) {
    return "GET /api/v1/logs/stream HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  }

  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
  runtime::BlockingPool pool_;
  std::shared_ptr<observability::OperationLog> log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> feed_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(BaseRoutes, ReadinessStatusAndHealth) {
  serve(full_state());
  auto waiting = get("/api/v1/ready");
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, R"({"ready":false})");
  ready_->store(true);
  EXPECT_EQ(get("/api/v1/ready").body, R"({"ready":true})");

  // No management_ui row yet: "ja", the two built-in locales and their names.
  auto status = get("/api/v1/status");
  EXPECT_EQ(status.status, 200);
  const auto document = nlohmann::ordered_json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"serverHostname", "serverTimezone", "serverVersion", "locale", "locales",
                                             "localeNames", "retentionDays", "routes", "listPolicy"}));
  EXPECT_EQ(document["locale"], "ja");
  EXPECT_EQ(document["locales"].dump(), R"(["ja","en"])");
  EXPECT_TRUE(document["localeNames"].contains("ja") && document["localeNames"].contains("en"));
  EXPECT_FALSE(document.contains("localeEntries"));
  EXPECT_EQ(document["routes"].size(), 7u);
  EXPECT_EQ(document["routes"][5].dump(), R"({"id":"link_servers","path":"/admin/linked-servers","labelKey":"views.linkServers"})");
  EXPECT_EQ(document["listPolicy"].dump(),
            R"({"defaultPageSize":200,"allowedPageSizes":[100,200,500],"refreshIntervalsSeconds":[5],)"
            R"("operationLogDisplayLimit":1000})");
  // A stored "en" is reported.
  auto saved = settings::ensure_management_ui_locale(database_, texts_ui_locale_services());
  ASSERT_TRUE(saved);
  ASSERT_TRUE(settings::update_management_ui_locale(database_, texts_ui_locale_services(), 1, "en", "t"));
  EXPECT_EQ(nlohmann::json::parse(get("/api/v1/status").body)["locale"], "en");

  log_->health().file_enqueue_dropped_events.store(3);
  auto health = get("/api/v1/logs/health");
  EXPECT_EQ(health.body,
            R"({"file_unhealthy":false,"file_enqueue_dropped_events":3,"file_worker_io_failures":0,)"
            R"("operation_unhealthy":false,"operation_failures":0,"wallop_registry_snapshot_failed":0,)"
            R"("wallop_dispatch_degraded":0,"wallop_dispatch_attempted":0,"wallop_dispatch_enqueued":0,)"
            R"("wallop_dispatch_stale":0,"wallop_dispatch_full":0,"wallop_dispatch_closed":0})");
}

TEST_F(BaseRoutes, WithoutBootstrapOrLogTheRoutesAnswerUnavailable) {
  serve(BaseRouterState{});
  EXPECT_EQ(get("/api/v1/status").body, R"({"error":"bootstrap_unavailable"})");
  for (const auto* path : {"/api/v1/logs/health", "/api/v1/logs/stream", "/api/v1/logs/history?before=1:1&limit=5"}) {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.body, R"({"error":"observability_unavailable"})") << path;
  }
}

TEST_F(BaseRoutes, HistoryPagesAndTheirRefusals) {
  serve(full_state());
  std::vector<observability::OperationLogPosition> positions;
  for (std::int64_t n = 1; n <= 5; ++n) positions.push_back(record(numbered(OperationCategory::Admin, n)));
  const std::string epoch = std::to_string(positions[0].epoch);
  struct Case {
    std::string query;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"limit=50", 400, R"({"error":"invalid_before"})"},
      {"before=" + epoch + ":x&limit=5", 400, R"({"error":"invalid_before"})"},
      {"before=" + epoch + ":4&limit=0", 400, R"({"error":"invalid_limit"})"},
      {"before=" + epoch + ":4&limit=1001", 400, R"({"error":"invalid_limit"})"},
      {"before=" + epoch + ":4", 400, R"({"error":"invalid_limit"})"},
      {"before=1:4&limit=5", 200, R"({"events":[],"hasEarlier":false})"},
  };
  for (const auto& c : cases) {
    auto answer = get("/api/v1/logs/history?" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.body) << c.query;
  }
  EXPECT_EQ(get("/api/v1/logs/history?limit=70000").status, 400);           // the query reader's refusal
  EXPECT_EQ(get("/api/v1/logs/history?limit=1&limit=2").status, 400);
  auto page = get("/api/v1/logs/history?before=" + epoch + ":" + std::to_string(positions[4].sequence) + "&limit=2");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  const auto body = nlohmann::json::parse(page.body);
  EXPECT_TRUE(body["hasEarlier"].get<bool>());
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0]["n"], 3);
  EXPECT_EQ(body["events"][1]["n"], 4);
}

TEST_F(BaseRoutes, TheStreamDeliversASnapshotLiveEventsResumesAndBeats) {
  serve(full_state());
  const auto first = record(numbered(OperationCategory::Admin, 1));
  admin::testing::StreamReader reader(served_->port(), stream_request());
  ASSERT_TRUE(reader.wait_for("event: log_snapshot"));
  ASSERT_TRUE(reader.wait_for("\"n\":1"));
  EXPECT_NE(reader.seen().find("text/event-stream"), std::string::npos);
  EXPECT_NE(reader.seen().find("retry: 2000"), std::string::npos);
  const auto second = record(numbered(OperationCategory::System, 2));
  const std::string id = std::to_string(second.epoch) + ":" + std::to_string(second.sequence);
  ASSERT_TRUE(reader.wait_for("id: " + id));
  // Heartbeats come on the stream's interval of the manual clock.
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(15s);
  ASSERT_TRUE(reader.wait_for(": heartbeat"));

  // Resuming after the first event gives only what came after it.
  const std::string resume = std::to_string(first.epoch) + ":" + std::to_string(first.sequence);
  admin::testing::StreamReader resumed(served_->port(), stream_request("Last-Event-ID: " + resume + "\r\n"));
  ASSERT_TRUE(resumed.wait_for("event: log_snapshot"));
  ASSERT_TRUE(resumed.wait_for("\"n\":2"));
  EXPECT_EQ(resumed.seen().find("\"n\":1"), std::string::npos);
  // A malformed id is ignored: the full snapshot.
  admin::testing::StreamReader malformed(served_->port(), stream_request("Last-Event-ID: " + resume + "x\r\n"));
  ASSERT_TRUE(malformed.wait_for("\"n\":2"));
  EXPECT_NE(malformed.seen().find("\"n\":1"), std::string::npos);
}

}  // namespace
}  // namespace brellix::admin
