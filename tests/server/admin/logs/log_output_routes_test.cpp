// The log output settings over loopback HTTP: If-Match, ETag, the order of
// the errors and the span of the diagnostic log.
#include "server/admin/settings/settings_routes_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "observability/diagnostic_log.h"
#include "persistence/accounts/settings_sections.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace brellix::admin
