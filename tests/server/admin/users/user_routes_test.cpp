// The registered-user routes over loopback HTTP: create with a given and a
// generated password, level checks, delete of an offline and an online
// account with their audit events, level changes, friend changes, and the
// answers for unknown ids and unreadable requests.
#include "admin/users/user_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/users/generated_password.h"
#include "server/admin/management/management_fixture.h"
#include "persistence/accounts/generated_password_settings.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using testing::mentions;

constexpr std::string_view kUnknownId = "00000000-0000-4000-8000-000000000001";

class UserRoutes : public testing::ManagementRoutesTest {
 protected:
  // The account's id as the registered list shows it.
  std::string id_of(std::string_view name) {
    auto answer = call("GET", "/api/v1/admin/users/registered", {}, false);
    const Json page = Json::parse(answer.body);
    for (const auto& row : page["rows"]) {
      if (row["username"].get<std::string>() == name) return row["id"];
    }
    ADD_FAILURE() << name << " is not registered: " << answer.body;
    return std::string(kUnknownId);
  }

};

TEST_F(UserRoutes, CreateChecksTheLevelAndGeneratesAPasswordWhenNoneIsGiven) {
  struct Case {
    std::string body;
    long status;
  };
  const Case refused[] = {
      {R"({"username":"zero","level":0})", 400},
      {R"({"username":"five","level":5})", 400},
      {R"({"username":"big","level":256})", 422},
      {R"({"username":"nolevel"})", 422},
      {R"({"username":"word","level":1,"password":5})", 422},
      {R"({"username":)", 400},
  };
  for (const auto& c : refused) {
    auto answer = call("POST", "/api/v1/admin/users/registered", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.body;
  }
  EXPECT_EQ(call("POST", "/api/v1/admin/users/registered", R"({"username":"x","level":1})", false).status, 415);
  EXPECT_TRUE(audits().empty());

  auto given = call("POST", "/api/v1/admin/users/registered", R"({"username":"Elite1","password":"s3cret-pw","level":4})");
  EXPECT_EQ(given.status, 201) << given.body;
  EXPECT_EQ(given.body, R"({"generatedPassword":null,"ok":true})");
  EXPECT_TRUE(audits().empty());

  auto secret = persistence::get_or_create_generated_password_secret(*database_);
  ASSERT_TRUE(secret);
  for (std::string_view body : {R"({"username":"Plain","level":1})", R"({"username":"Other","password":"","level":1})"}) {
    auto made = call("POST", "/api/v1/admin/users/registered", std::string(body));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string name = Json::parse(std::string(body))["username"];
    EXPECT_EQ(Json::parse(made.body)["generatedPassword"], derive_generated_password(*secret, name));
    auto recorded = audits();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_TRUE(mentions(recorded[0], "admin.password.generated", name, "success")) << recorded[0];
  }
  auto users = Json::parse(call("GET", "/api/v1/admin/users/registered", {}, false).body);
  EXPECT_EQ(users["totalCount"], 3);

  auto again = call("POST", "/api/v1/admin/users/registered", R"({"username":"plain","password":"another1","level":1})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body, R"({"error":"registered_user_mutation_rejected"})");

  ASSERT_TRUE(persistence::set_generated_password_enabled(*database_, false));
  auto disabled = call("POST", "/api/v1/admin/users/registered", R"({"username":"nogen","level":1})");
  EXPECT_EQ(disabled.status, 409);
  EXPECT_TRUE(audits().empty());
}

TEST_F(UserRoutes, LevelChangesAndFriendMarks) {
  add_account("carol", 1, 1);
  const std::string id = id_of("carol");
  EXPECT_EQ(call("PUT", "/api/v1/admin/users/registered/" + id + "/level", R"({"level":5})").status, 400);
  EXPECT_TRUE(audits().empty());
  auto changed = call("PUT", "/api/v1/admin/users/registered/" + id + "/level", R"({"level":3})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"ok":true})");
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.level", "carol 3", "success")) << recorded[0];
  auto row = Json::parse(call("GET", "/api/v1/admin/users/registered", {}, false).body)["rows"][0];
  EXPECT_EQ(row["level"], 3);

  for (int i = 0; i < 2; ++i) {
    auto marked = call("PUT", "/api/v1/admin/users/registered/" + id + "/friend", {}, false);
    EXPECT_EQ(marked.status, 200);
    EXPECT_EQ(marked.body, R"({"isFriend":true})");
  }
  EXPECT_TRUE(Json::parse(call("GET", "/api/v1/admin/users/registered", {}, false).body)["rows"][0]["isFriend"]);
  EXPECT_EQ(call("DELETE", "/api/v1/admin/users/registered/" + id + "/friend", {}, false).body, R"({"isFriend":false})");

  const std::string unknown(kUnknownId);
  for (auto [method, path, body] : std::initializer_list<std::tuple<const char*, std::string, std::string>>{
           {"PUT", unknown + "/level", R"({"level":1})"}, {"DELETE", unknown, ""}, {"PUT", unknown + "/friend", ""}}) {
    auto answer = call(method, "/api/v1/admin/users/registered/" + path, body, !body.empty());
    EXPECT_EQ(answer.status, 404) << method << " " << path;
    EXPECT_EQ(answer.body, R"({"error":"registered_user_not_found"})");
  }
  EXPECT_EQ(call("DELETE", "/api/v1/admin/users/registered/not-a-uuid", {}, false).status, 400);
  EXPECT_TRUE(audits().empty());

  admin_.reset();
  auto anonymous = call("PUT", "/api/v1/admin/users/registered/" + id + "/level", R"({"level":1})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.body.empty());
}

TEST_F(UserRoutes, DeleteRemovesTheAccountAndClosesItsSessions) {
  add_account("offline", 1, 1);
  add_account("online", 1, 2);
  log_in("online", 1, 0, protocol::Encoding::Cp932, 2);
  EXPECT_EQ(call("DELETE", "/api/v1/admin/users/registered/" + id_of("offline"), {}, false).status, 200);
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.delete", "offline", "success")) << recorded[0];

  auto removed = call("DELETE", "/api/v1/admin/users/registered/" + id_of("online"), {}, false);
  EXPECT_EQ(removed.status, 200) << removed.body;
  recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.delete", "online", "success")) << recorded[0];
  EXPECT_TRUE(mentions(recorded[1], "admin.user.disconnect", "online", "success")) << recorded[1];
  EXPECT_EQ(Json::parse(call("GET", "/api/v1/admin/users/registered", {}, false).body)["totalCount"], 0);
}

}  // namespace
}  // namespace brellix::admin
