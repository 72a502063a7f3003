// The small settings families over loopback HTTP on a real main.sqlite: the
// log output (If-Match, ETag, error order, the diagnostic span), the access
// rules (check order, audit events, concurrent deletes), the Tolvane login
// compatibility (the key never answered) and the interface locale.
#include "admin/management/settings_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "observability/diagnostic_log.h"
#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/settings_sections.h"
#include "runtime/clock.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::admin::management {
namespace {

using namespace std::chrono_literals;
using admin::testing::curl_request;
using admin::testing::CurlAnswer;

class SettingsRoutes : public persistence::testing::AccountDatabaseTest {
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
    const SettingsRoutesState state{database_, log_, &pool_, &clock_};
    http::Router routes;
    routes.merge(log_output_routes(state));
    routes.merge(access_control_routes(state));
    routes.merge(tolvane_compat_routes(state));
    routes.merge(ui_locale_routes(state));
    served_ = admin::testing::serve_as_local_admin(std::move(routes), principal_);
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
  // The audit events' JSON texts recorded since the last call.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    // Real time on purpose: a collection window (200 ms) rather than a wait
    // for a count, since callers also check that no other event came.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      auto item = feed_->try_take();
      if (!item) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (const auto* event = std::get_if<observability::OperationFeedItem>(&*item)) out.push_back(*event->json);
    }
    return out;
  }

  brellix::testing::ManualClock clock_;
  runtime::BlockingPool pool_;
  std::shared_ptr<observability::OperationLog> log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> feed_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

constexpr std::string_view kLogOutput = "/api/v1/settings/log-output";

TEST_F(SettingsRoutes, LogOutputUnderItsRevision) {
  auto read = call("GET", std::string(kLogOutput));
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.headers["etag"], "\"1\"");
  EXPECT_EQ(read.body,
            R"({"revision":1,"loginLogout":true,"searchRequests":true,"browse":true,"fileTransfers":true,)"
            R"("hiddenNoticeModes":[],"availableNoticeModes":["MBAN","MBANCONN","SBAN","SBANCONN","CHANGE","KILL",)"
            R"("LEVEL","SERVER","MUZZLE","WALLOP","CLOAK","FLOOD","MFRIEND","CHANNEL","REGISTER","VAR","PING","LEECH"],)"
            R"("diagnosticLogExpiresAt":null,"diagnosticLogActiveSpan":null,"availableDiagnosticLogSpans":["1h","6h","24h"]})");
  const std::string flags = R"("loginLogout":false,"searchRequests":true,"fileTransfers":true)";
  const std::vector<std::string> current = {"Content-Type: application/json", "If-Match: \"1\""};
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"loginLogout":true,"searchRequests":true})", {"Content-Type: application/json"}, 422, ""},
      {"{" + flags + "}", {"Content-Type: application/json"}, 428, "if_match_required"},
      {"{" + flags + R"(,"hiddenNoticeModes":["MSG"],"diagnosticLogSpan":"2h"})", current, 400, "unknown_notice_mode"},
      {"{" + flags + R"(,"diagnosticLogSpan":"1H"})", current, 400, "unknown_diagnostic_log_span"},
      {"{" + flags + R"(,"revision":1})", current, 422, ""},
      {"{" + flags + "}", {"Content-Type: application/json", "If-Match: 7"}, 412, "revision_conflict"},
  };
  for (const auto& c : cases) {
    auto answer = call("PUT", std::string(kLogOutput), c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + "\"}") << c.body;
    }
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
  auto saved = call("PUT", std::string(kLogOutput),
                    "{" + flags + R"(,"adminActions":false,"hiddenNoticeModes":["wallop","WALLOP","change"],)"
                                  R"("diagnosticLogSpan":"1h"})",
                    current);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.headers["etag"], "\"2\"");
  const auto document = nlohmann::json::parse(saved.body);
  EXPECT_EQ(document["hiddenNoticeModes"].dump(), R"(["CHANGE","WALLOP"])");
  EXPECT_EQ(document["diagnosticLogExpiresAt"], now + 3600);
  EXPECT_EQ(document["diagnosticLogActiveSpan"], "1h");
  EXPECT_EQ(observability::diagnostic_log().switch_value(), static_cast<std::uint64_t>(now + 3600));
  auto stored = persistence::read_log_output_settings(database_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->login_logout);
  // A PUT without a span keeps it; after the expiry it is reported but not active.
  const std::vector<std::string> second = {"Content-Type: application/json", "If-Match: 2"};
  EXPECT_EQ(call("PUT", std::string(kLogOutput), "{" + flags + "}", second).status, 200);
  clock_.advance(3601s);
  const auto later = nlohmann::json::parse(call("GET", std::string(kLogOutput)).body);
  EXPECT_EQ(later["diagnosticLogExpiresAt"], now + 3600);
  EXPECT_TRUE(later["diagnosticLogActiveSpan"].is_null());
  const std::vector<std::string> third = {"Content-Type: application/json", "If-Match: 3"};
  auto off = call("PUT", std::string(kLogOutput), "{" + flags + R"(,"diagnosticLogSpan":"off"})", third);
  EXPECT_TRUE(nlohmann::json::parse(off.body)["diagnosticLogExpiresAt"].is_null());
  EXPECT_EQ(observability::diagnostic_log().switch_value(), 0u);
}

constexpr std::string_view kRules = "/api/v1/admin/access-control/rules";

TEST_F(SettingsRoutes, AccessRulesWithTheirAuditEvents) {
  struct Case {
    std::string body;
    long status;
    std::string answer;
    std::string audit_outcome;  // empty: none
  };
  const std::vector<Case> cases = {
      {R"({"value":"","action":"Deny-Always"})", 400, R"({"error":"unsupported_access_action"})", "rejected"},
      {R"({"value":"  ","action":"deny-always"})", 400,
       R"({"error":"invalid_access_rule","detail":"access rule value is required"})", "rejected"},
      {R"({"value":"alpha/24","action":"deny-always"})", 400,
       R"({"error":"invalid_access_rule","detail":"access rule value is not a valid host, IP, CIDR, or netmask"})",
       "rejected"},
      {R"({"value":")" + std::string(256, 'a') + R"(","action":"deny-always"})", 400,
       R"({"error":"invalid_access_rule","detail":"access rule value is not a valid host, IP, CIDR, or netmask"})",
       "rejected"},
      {R"({"action":"deny-always"})", 422, "", ""},
      {R"({"value":" 192.168.1.10 ","action":"reflect-ban","other":1})", 200,
       R"({"id":1,"value":"192.168.1.10","kind":"ipv4","action":"reflect-ban","enabled":true})", "success"},
      {R"({"value":"Alpha.Beta","action":"clear-consent","enabled":false})", 200,
       R"({"id":2,"value":"Alpha.Beta","kind":"hostname","action":"clear-consent","enabled":false})", "success"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", std::string(kRules), c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    const auto events = audits();
    if (c.audit_outcome.empty()) {
      EXPECT_TRUE(events.empty()) << c.body;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.body;
      EXPECT_NE(events[0].find("admin.access_control.update"), std::string::npos);
      EXPECT_NE(events[0].find("\"" + c.audit_outcome + "\""), std::string::npos) << events[0];
    }
  }
  EXPECT_EQ(call("GET", std::string(kRules)).body.substr(0, 18), R"({"rules":[{"id":1,)");
  EXPECT_EQ(call("POST", std::string(kRules) + "/1", R"({"enabled":false})").body, R"({"ok":true})");
  const auto switched = audits();
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_NE(switched[0].find("rule:1:off"), std::string::npos);
  EXPECT_EQ(call("POST", std::string(kRules) + "/9", R"({"enabled":false})").body,
            R"({"error":"access_rule_not_found"})");
  EXPECT_EQ(call("POST", std::string(kRules) + "/1", R"({})").status, 422);
  EXPECT_EQ(call("DELETE", std::string(kRules) + "/abc").status, 400);
  EXPECT_EQ(call("DELETE", std::string(kRules) + "/-1").status, 404);
  EXPECT_EQ(call("DELETE", std::string(kRules) + "/2").status, 200);
  EXPECT_EQ(call("DELETE", std::string(kRules) + "/2").status, 404);
  principal_->store(false);
  EXPECT_EQ(call("GET", std::string(kRules)).status, 401);
}

// Two deletes of one rule at once: one removes it (200), the other finds
// nothing to remove (404); one success event in all.
TEST_F(SettingsRoutes, ConcurrentDeletesOfOneRuleSucceedOnce) {
  const persistence::AccessRuleStore store{std::make_shared<const persistence::MainDatabase>(database_)};
  for (int round = 0; round < 10; ++round) {
    auto rule = persistence::insert_access_rule(store, "10.0.0." + std::to_string(round + 1),
                                                persistence::AccessRuleAction::DenyAlways, true);
    ASSERT_TRUE(rule);
    // Built in steps: GCC 12 warns falsely (array-bounds) on the chained `+`
    // here, depending on what else is inlined into this test body.
    std::string path(kRules);
    path += '/';
    path += std::to_string(rule->id);
    long first = 0;
    long second = 0;
    std::thread other([&] { first = call("DELETE", path).status; });
    second = call("DELETE", path).status;
    other.join();
    EXPECT_EQ(std::min(first, second), 200) << round;
    EXPECT_EQ(std::max(first, second), 404) << round;
    EXPECT_EQ(audits().size(), 1u) << round;
  }
}

TEST_F(SettingsRoutes, TolvaneCompatibilityNeverShowsTheKey) {
  const std::string path = "/api/v1/admin/settings/tolvane-compat";
  EXPECT_EQ(call("GET", path).body, R"({"cryptidLoginEnabled":false,"cryptidKeyConfigured":false})");
  EXPECT_EQ(call("PUT", path, R"({"cryptidKey":"k"})").status, 422);
  EXPECT_TRUE(audits().empty());
  auto on = call("PUT", path, R"({"cryptidLoginEnabled":true,"cryptidKey":""})");
  EXPECT_EQ(on.body, R"({"cryptidLoginEnabled":true,"cryptidKeyConfigured":false})");
  auto keyed = call("PUT", path, R"({"cryptidLoginEnabled":true,"cryptidKey":"sekrit-key"})");
  EXPECT_EQ(keyed.body, R"({"cryptidLoginEnabled":true,"cryptidKeyConfigured":true})");
  const auto events = audits();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("\"settings\""), std::string::npos);
  EXPECT_NE(events[1].find("\"key\""), std::string::npos);
  for (const auto& event : events) EXPECT_EQ(event.find("sekrit"), std::string::npos);
  EXPECT_EQ(call("GET", path).body, R"({"cryptidLoginEnabled":true,"cryptidKeyConfigured":true})");
}

TEST_F(SettingsRoutes, UiLocaleUnderItsRevision) {
  const std::string path = "/api/v1/settings/ui-locale";
  auto first = call("GET", path);
  EXPECT_EQ(first.body, R"({"revision":1,"locale":"ja"})");
  EXPECT_EQ(first.headers["etag"], "\"1\"");
  // A bad body is reported before a missing If-Match; an unknown locale
  // before a stale revision.
  EXPECT_EQ(call("PUT", path, R"({"locale":1})").status, 422);
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})").body, R"({"error":"if_match_required"})");
  for (const auto* tag : {"W/\"1\"", "*", ""}) {
    EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", std::string("If-Match: ") + tag})
                  .status,
              428)
        << tag;
  }
  EXPECT_EQ(call("PUT", path, R"({"locale":"EN"})", {"Content-Type: application/json", "If-Match: 9"}).body,
            R"({"error":"invalid_ui_locale"})");
  auto saved = call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: \"\"+1\"\""});
  EXPECT_EQ(saved.body, R"({"revision":2,"locale":"en"})");
  EXPECT_EQ(saved.headers["etag"], "\"2\"");
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: 1"}).body,
            R"({"error":"revision_conflict"})");
  EXPECT_EQ(call("PUT", path, R"({"locale":"ja"})",
                 {"Content-Type: application/json", "If-Match: 9223372036854775807"})
                .body,
            R"({"error":"ui_locale_unavailable"})");
  principal_->store(false);
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: 2"}).status, 401);
}

}  // namespace
}  // namespace brellix::admin::management
