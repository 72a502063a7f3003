// The access rules over loopback HTTP: the check order of a new rule, the
// audit events of every change, and concurrent deletes of one rule.
#include "server/admin/settings/settings_routes_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "persistence/accounts/access_rules.h"

namespace brellix::admin {
namespace {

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

}  // namespace
}  // namespace brellix::admin
