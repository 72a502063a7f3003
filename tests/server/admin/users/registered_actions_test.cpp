// The batch actions on registered accounts over loopback HTTP: validation
// of the whole request, one result per id in request order (ids answered in
// lower case), the stored muzzle and cloak toggles of offline accounts, the
// name and address bans without a disconnect, and the audit events.
#include "admin/users/registered_actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "persistence/accounts/activity.h"
#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using testing::mentions;

std::string id_of(std::uint8_t id_byte) { return testing::account_id_text(id_byte); }

class RegisteredActions : public testing::ManagementRoutesTest {
 protected:
  admin::testing::CurlAnswer act(const std::string& body) {
    return call("POST", "/api/v1/admin/users/registered/actions", body);
  }
  // The result words of a batch that must be accepted.
  std::vector<std::string> results(const std::string& body) {
    auto answer = act(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const Json parsed = Json::parse(answer.body, nullptr, false);
    std::vector<std::string> words;
    for (const auto& item : parsed["results"]) words.push_back(item["result"]);
    return words;
  }
  Json registered_row(std::string_view name) {
    const Json page = Json::parse(call("GET", "/api/v1/admin/users/registered", {}, false).body);
    for (const auto& row : page["rows"]) {
      if (row["username"] == name) return row;
    }
    return nullptr;
  }
};

TEST_F(RegisteredActions, ARequestThatFailsValidationChangesNothing) {
  add_account("amy", 1, 1);
  const std::string amy = id_of(1);
  auto ids_of = [](int count) {
    Json ids = Json::array();
    for (int i = 0; i < count; ++i) ids.push_back(id_of(static_cast<std::uint8_t>(100 + i % 100)));
    return ids;
  };
  const std::string refused[] = {
      Json{{"action", "delete"}, {"ids", ids_of(0)}}.dump(),
      Json{{"action", "delete"}, {"ids", ids_of(501)}}.dump(),
      Json{{"action", "setLevel"}, {"ids", {amy}}}.dump(),
      Json{{"action", "setLevel"}, {"ids", {amy}}, {"level", 5}}.dump(),
      Json{{"action", "toggleMuzzle"}, {"ids", {amy}}, {"level", 1}}.dump(),
      Json{{"action", "delete"}, {"ids", {amy}}, {"reason", ""}}.dump(),
      Json{{"action", "idBan"}, {"ids", {amy}}, {"reason", "a\x7f"}}.dump(),
  };
  for (const auto& body : refused) {
    auto answer = act(body);
    EXPECT_EQ(answer.status, 400) << body.substr(0, 80);
    EXPECT_EQ(answer.body, R"({"error":"invalid_user_action"})");
  }
  EXPECT_EQ(act(Json{{"action", "delete"}, {"ids", {amy, "not-a-uuid"}}}.dump()).status, 422);
  EXPECT_EQ(act(Json{{"action", "explode"}, {"ids", {amy}}}.dump()).status, 422);
  EXPECT_EQ(act(Json{{"action", "setLevel"}, {"ids", {amy}}, {"level", 256}}.dump()).status, 422);
  admin_.reset();
  EXPECT_EQ(act(Json{{"action", "delete"}, {"ids", {amy}}}.dump()).status, 401);
  admin_ = AuthenticatedAdmin{};
  EXPECT_TRUE(audits().empty());
  EXPECT_EQ(registered_row("amy")["level"], 1);

  // 500 ids are accepted; level 0 is a level.
  const auto many = results(Json{{"action", "setLevel"}, {"ids", ids_of(500)}, {"level", 0}}.dump());
  EXPECT_EQ(many.size(), 500u);
  EXPECT_EQ(std::ranges::count(many, "not_found"), 500);
}

TEST_F(RegisteredActions, EachIdGetsItsResultInOrder) {
  add_account("amy", 1, 0xab);
  add_account("ben", 2, 2);
  const std::string amy = id_of(0xab);
  std::string upper = amy;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto answer = act(Json{{"action", "delete"}, {"ids", {id_of(2), upper, amy, id_of(9)}}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body),
            Json::parse(R"({"results":[{"id":")" + id_of(2) + R"(","result":"ok"},{"id":")" + amy +
                        R"(","result":"ok"},{"id":")" + amy + R"(","result":"not_found"},{"id":")" + id_of(9) +
                        R"(","result":"not_found"}]})"));
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.delete", "ben", "success")) << recorded[0];
  EXPECT_TRUE(mentions(recorded[1], "admin.user.delete", "amy", "success")) << recorded[1];

  add_account("cat", 1, 3);
  EXPECT_EQ(results(Json{{"action", "setLevel"}, {"ids", {id_of(3)}}, {"level", 3}}.dump()),
            std::vector<std::string>{"ok"});
  EXPECT_EQ(registered_row("cat")["level"], 3);
  recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.level", "cat 3", "success")) << recorded[0];
}

TEST_F(RegisteredActions, TogglesChangeTheStoredFlagsOfOfflineAccounts) {
  add_account("low", 1, 1);
  add_account("mod", 2, 2);
  const std::string muzzle = Json{{"action", "toggleMuzzle"}, {"ids", {id_of(1)}}}.dump();
  EXPECT_EQ(results(muzzle), std::vector<std::string>{"ok"});
  EXPECT_EQ(registered_row("low")["muzzled"], true);
  EXPECT_EQ(results(muzzle), std::vector<std::string>{"ok"});
  EXPECT_EQ(registered_row("low")["muzzled"], false);
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.muzzle", "\"state\":\"on\"", "success")) << recorded[0];
  EXPECT_TRUE(mentions(recorded[1], "admin.user.muzzle", "\"state\":\"off\"", "success")) << recorded[1];

  // Cloaking is for moderators and up.
  EXPECT_EQ(results(Json{{"action", "toggleCloak"}, {"ids", {id_of(1), id_of(2)}}}.dump()),
            (std::vector<std::string>{"rejected", "ok"}));
  EXPECT_EQ(registered_row("mod")["cloaked"], true);
  recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.user.cloak", "low", "rejected")) << recorded[0];
  EXPECT_TRUE(mentions(recorded[1], "admin.user.cloak", "mod", "success")) << recorded[1];
}

TEST_F(RegisteredActions, BansByNameAndByLastAddressWithoutADisconnect) {
  add_account("noaddr", 1, 1);
  add_account("seen", 1, 2);
  const auto seen_id = id_of(2);
  std::vector<std::uint8_t> raw(16, 0);
  raw[0] = 0x42;
  raw[15] = 2;
  ASSERT_TRUE(persistence::record_login_address(*database_, raw, "192.0.2.7", 1'700'000'000));
  log_in("seen", 1, 0, protocol::Encoding::Cp932, 2);

  EXPECT_EQ(results(Json{{"action", "ipBan"}, {"ids", {id_of(1), seen_id}}, {"reason", " spam "}}.dump()),
            (std::vector<std::string>{"rejected", "ok"}));
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.ban.add", "*!192.0.2.7", "success")) << recorded[0];

  EXPECT_EQ(results(Json{{"action", "idBan"}, {"ids", {seen_id, seen_id}}}.dump()),
            (std::vector<std::string>{"ok", "conflict"}));
  recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(mentions(recorded[0], "admin.ban.add", "seen!*", "success")) << recorded[0];
  EXPECT_TRUE(mentions(recorded[1], "admin.ban.add", "seen!*", "rejected")) << recorded[1];

  const Json bans = Json::parse(call("GET", "/api/v1/admin/bans", {}, false).body)["rows"];
  ASSERT_EQ(bans.size(), 2u) << bans;
  const auto by_address = std::ranges::find(bans, Json("192.0.2.7"), [](const Json& row) { return row["ipAddress"]; });
  ASSERT_NE(by_address, bans.end()) << bans;
  EXPECT_EQ((*by_address)["reason"], "seen: spam");
  // The user stays online.
  auto online = Json::parse(call("GET", "/api/v1/admin/users/online", {}, false).body);
  EXPECT_NE(online.dump().find("\"seen\""), std::string::npos) << online;
}

}  // namespace
}  // namespace brellix::admin
