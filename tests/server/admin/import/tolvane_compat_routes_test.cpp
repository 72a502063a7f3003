// The Tolvane login compatibility over loopback HTTP: the key is stored but
// never answered, and never written to an audit event.
#include "server/admin/settings/settings_routes_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::admin {
namespace {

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

}  // namespace
}  // namespace brellix::admin
