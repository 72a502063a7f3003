// The point routes over loopback HTTP on a real main.sqlite: the settings
// document under its revision, balances, adjustments at the floor and at
// overflow with their audit events, and the shared limiter of store jobs.
#include "admin/users/point_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "settings/point_settings.h"
#include "testkit/wait.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;
using admin::testing::curl_request;
using admin::testing::CurlAnswer;

constexpr std::string_view kSettings = "/api/v1/admin/settings/points";
const std::string kAlice = "42000000-0000-0000-0000-000000000001";

class PointRoutes : public persistence::testing::AccountDatabaseTest {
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
    register_user("Alice", "pw", 1);
    state_ = PointRoutesState{points::PointRepository{database_, nullptr}, log_, &pool_};
    served_ = admin::testing::serve_as_local_admin(points_routes(state_), principal_);
  }
  void TearDown() override {
    served_.reset();
    log_->shutdown(5s);
    AccountDatabaseTest::TearDown();
  }
  CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return curl_request(served_->port(), method, path, body, headers);
  }
  CurlAnswer adjust(std::int64_t delta, const std::string& reason = "r", const std::string& id = kAlice) {
    return call("POST", "/api/v1/admin/users/" + id + "/points/adjustments",
                R"({"delta":)" + std::to_string(delta) + R"(,"reason":")" + reason + "\"}");
  }
  void set_balance(std::int64_t balance, std::int64_t negative_limit = 0) {
    exec("UPDATE point_accounts SET balance = " + std::to_string(balance));
    exec("UPDATE app_settings SET json_value = json_set(json_value, '$.negativeLimit', " +
         std::to_string(negative_limit) + ") WHERE section = 'points'");
  }
  // The outcomes of the points.balance.adjust events recorded since the last call.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    // Gathered over the quiet period rather than up to a count, since
    // callers also check that no other event came.
    (void)brellix::testing::stays_false([&] {
      for (auto item = feed_->try_take(); item && !std::holds_alternative<runtime::BroadcastClosed>(*item);
           item = feed_->try_take()) {
        const auto* event = std::get_if<observability::OperationFeedItem>(&*item);
        if (event == nullptr || event->json->find("points.balance.adjust") == std::string::npos) continue;
        const auto json = nlohmann::json::parse(*event->json);
        out.push_back(json.dump().find("\"applied\"") != std::string::npos    ? "applied"
                      : json.dump().find("\"failure\"") != std::string::npos ? "failure"
                                                                             : "rejected");
      }
      return false;
    });
    return out;
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<observability::OperationLog> log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> feed_;
  PointRoutesState state_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(PointRoutes, SettingsUnderTheirRevision) {
  auto read = call("GET", std::string(kSettings));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.headers["etag"], "\"1\"");
  EXPECT_EQ(read.body, R"({"revision":1,)" + std::string(settings::kDefaultPointSettingsJson).substr(1));
  const std::string document(settings::kDefaultPointSettingsJson);
  auto with = [&document](std::string_view from, std::string_view to) {
    std::string changed = document;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  struct Case {
    std::string body;
    std::string if_match;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"revision":1,)" + document.substr(1), "1", 422, ""},
      {with(R"("unit":"gb")", R"("unit":"tb")"), "1", 422, ""},
      {with(R"("combination":"or")", R"("combination":"xor")"), "1", 422, ""},
      {document, "", 428, "if_match_required"},
      {document, "W/\"1\"", 428, "if_match_required"},
      {document, "-", 428, "if_match_required"},
      {with(R"("negativeLimit":0)", R"("negativeLimit":-1)"), "1", 400, "invalid_settings"},
      {with(R"("value":10,)", R"("value":0,)"), "1", 400, "invalid_settings"},
      {document, "9223372036854775807", 412, "revision_conflict"},
      {document, "2", 412, "revision_conflict"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!c.if_match.empty()) headers.push_back("If-Match: " + c.if_match);
    auto answer = call("PUT", std::string(kSettings), c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60) << " / " << c.if_match << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + "\"}");
    }
  }
  auto saved = call("PUT", std::string(kSettings), with(R"("enabled":true)", R"("enabled":false)"),
                    {"Content-Type: application/json", "If-Match: \"+1\""});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.headers["etag"], "\"2\"");
  EXPECT_EQ(saved.body.substr(0, 30), R"({"revision":2,"enabled":false,)");
  EXPECT_EQ(call("PUT", std::string(kSettings), document, {"Content-Type: application/json", "If-Match: 1"}).status,
            412);
}

TEST_F(PointRoutes, BalancesAndAdjustmentsAtTheFloorAndOverflow) {
  auto balance = call("GET", "/api/v1/admin/users/{" + kAlice + "}/points");
  ASSERT_EQ(balance.status, 200) << balance.body;
  EXPECT_EQ(nlohmann::json::parse(balance.body)["userId"], "{" + kAlice + "}");
  EXPECT_EQ(call("GET", "/api/v1/admin/users/nope/points").body, R"({"error":"invalid_user_id"})");
  EXPECT_EQ(call("GET", "/api/v1/admin/users/42000000000000000000000000000009/points").body,
            R"({"error":"point_account_not_found"})");

  struct Case {
    std::int64_t balance;
    std::int64_t negative_limit;
    std::int64_t delta;
    long status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {5, 0, -5, 200, R"({"outcome":"applied","balance":0})"},
      {5, 0, -6, 422, R"({"error":"insufficient_points"})"},
      {-15, 10, -1, 422, R"({"error":"insufficient_points"})"},
      {-15, 10, 3, 200, R"({"outcome":"applied","balance":-12})"},
      {9223372036854775807, 0, 1, 422, R"({"error":"point_overflow"})"},
      {7, 0, 0, 400, R"({"error":"invalid_adjustment"})"},
  };
  for (const auto& c : cases) {
    set_balance(c.balance, c.negative_limit);
    auto answer = adjust(c.delta);
    EXPECT_EQ(answer.status, c.status) << c.balance << " " << c.delta;
    EXPECT_EQ(answer.body, c.answer) << c.balance << " " << c.delta;
    const auto events = outcomes();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], c.status == 200 ? "applied" : "rejected");
  }
  // One audit row per applied adjustment, keys in their sorted order.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM audit_events WHERE action = 'points.balance.adjust'"), 2);
  EXPECT_EQ(text_of("SELECT details_json FROM audit_events WHERE action = 'points.balance.adjust' ORDER BY id LIMIT 1")
                .substr(0, 13),
            R"({"accountId":)");

  set_balance(0);
  const std::string padded = std::string(600, ' ') + "word" + std::string(600, ' ');
  EXPECT_EQ(adjust(1, padded).status, 200);
  EXPECT_EQ(adjust(1, std::string(1025, 'a')).body, R"({"error":"invalid_adjustment"})");
  EXPECT_EQ(call("POST", "/api/v1/admin/users/" + kAlice + "/points/adjustments", R"({"delta":1})").status, 422);
  EXPECT_EQ(adjust(1, "r", "bad-id").body, R"({"error":"invalid_user_id"})");
  exec("UPDATE registration_presence SET present = 0");
  EXPECT_EQ(adjust(1).body, R"({"error":"point_account_inactive"})");
  EXPECT_EQ(call("GET", "/api/v1/admin/users/" + kAlice + "/points").status, 200);
  principal_->store(false);
  EXPECT_EQ(adjust(1).status, 401);
}

// Four store jobs at most: with all four permits held, the next request is
// refused at once, and the permits come back when the jobs end.
TEST_F(PointRoutes, TheLimiterRefusesAFifthJob) {
  state_.permits->store(0);
  EXPECT_EQ(call("GET", std::string(kSettings)).body, R"({"error":"points_unavailable"})");
  EXPECT_EQ(adjust(1).body, R"({"error":"points_unavailable"})");
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"rejected"}));
  state_.permits->store(kPointJobPermits);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([this] { (void)call("GET", std::string(kSettings)); });
  for (auto& caller : callers) caller.join();
  // A job returns its permit as it ends, just after its answer.
  (void)brellix::testing::wait_until([&] { return state_.permits->load() == kPointJobPermits; });
  EXPECT_EQ(state_.permits->load(), kPointJobPermits);
  EXPECT_EQ(call("GET", std::string(kSettings)).status, 200);
}

}  // namespace
}  // namespace brellix::admin
