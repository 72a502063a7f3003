// The generated-password settings routes over loopback HTTP: the state
// before and after the first change, a new secret from the operator's text
// (and the passwords it then derives), the audit events without the secret,
// and the refused requests.
#include "admin/users/generated_password_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/users/generated_password.h"
#include "persistence/accounts/generated_password_settings.h"
#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using testing::mentions;

class GeneratedPasswordRoutes : public testing::ManagementRoutesTest {};

TEST_F(GeneratedPasswordRoutes, SwitchAndSecret) {
  const std::string path(kGeneratedPasswordSettingsPath);
  EXPECT_EQ(call("GET", path, {}, false).body, R"({"enabled":true,"secretConfigured":false})");

  auto off = call("PUT", path, R"({"enabled":false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"enabled":false,"secretConfigured":true})");
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.password.generated.settings", "settings", "success")) << recorded[0];

  auto on = call("PUT", path, R"({"enabled":true,"secret":"operator text"})");
  EXPECT_EQ(on.body, R"({"enabled":true,"secretConfigured":true})");
  recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.password.generated.settings", "secret", "success")) << recorded[0];
  for (const auto& event : recorded) EXPECT_EQ(event.find("operator text"), std::string::npos) << event;
  auto secret = persistence::get_or_create_generated_password_secret(*database_);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, derive_generated_password_secret("operator text"));

  auto made = call("POST", "/api/v1/admin/users/registered", R"({"username":"Newbie","level":1})");
  EXPECT_EQ(Json::parse(made.body)["generatedPassword"],
            derive_generated_password(derive_generated_password_secret("operator text"), "Newbie"));

  EXPECT_EQ(call("PUT", path, R"([false])").body, R"({"enabled":false,"secretConfigured":true})");
  EXPECT_EQ(call("PUT", path, R"({"secret":"x"})").status, 422);
  EXPECT_EQ(call("PUT", path, R"({"enabled":"yes"})").status, 422);
  EXPECT_EQ(call("PUT", path, R"({"enabled":true})", false).status, 415);
  admin_.reset();
  EXPECT_EQ(call("GET", path, {}, false).status, 401);
}

}  // namespace
}  // namespace brellix::admin
