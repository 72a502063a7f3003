// The list routes over loopback HTTP (libcurl) through the administration
// serve loop, on a live session registry and a migrated main.sqlite: the
// page documents, a walk with a cursor, a stale walk, a cursor sent to
// another view, and that the list routes exist only with a backend.
#include "admin/management/management_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "persistence/accounts/ban_store.h"
#include "testkit/channels_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;
using testing::curl_request;
using testing::CurlAnswer;

class ListRoutes : public features::testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    auto backend = std::make_shared<const features::ManagementBackend>(
        features::ManagementBackendParts{runtime(), lists_, scheduler_.executor()});
    auto state = new_management_state(backend, nullptr, scheduler_.blocking_pool(), scheduler_.clock());
    ASSERT_TRUE(state);
    auto router = std::make_shared<const http::Router>(management_routes(std::move(*state)));
    served_ = std::make_unique<testing::ServedHandler>(router, testing::router_handler(router));
  }
  void TearDown() override {
    served_.reset();
    ChannelsTest::TearDown();
  }

  CurlAnswer get(const std::string& path) { return curl_request(served_->port(), "GET", path, {}, {}); }
  Json page(const std::string& path) {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }

  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(ListRoutes, OnlineUsersAreOneRowPerUser) {
  log_in("bob", 1);
  log_in("Alice", 4);
  auto doc = page("/api/v1/admin/users/online");
  ASSERT_EQ(doc["rows"].size(), 2u);
  EXPECT_EQ(doc["totalCount"], 2);
  EXPECT_TRUE(doc["nextCursor"].is_null());
  const auto& alice = doc["rows"][0];
  EXPECT_EQ(alice["name"], "Alice");
  EXPECT_EQ(alice["level"], 4);
  EXPECT_EQ(alice["ipAddress"], "192.0.2.1");
  EXPECT_EQ(alice["terminalCount"], 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : alice.items()) keys.push_back(key);
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(doc["rows"][1]["name"], "bob");
}

TEST_F(ListRoutes, AWalkContinuesWithItsCursorUntilTheDataChanges) {
  for (int i = 0; i < 101; ++i) log_in("user" + std::to_string(1000 + i), 1);
  auto first = page("/api/v1/admin/users/online?limit=100");
  ASSERT_EQ(first["rows"].size(), 100u);
  EXPECT_EQ(first["totalCount"], 101);
  ASSERT_TRUE(first["nextCursor"].is_string());
  const std::string cursor = first["nextCursor"];
  auto second = page("/api/v1/admin/users/online?limit=100&cursor=" + cursor);
  ASSERT_EQ(second["rows"].size(), 1u);
  EXPECT_EQ(second["rows"][0]["name"], "user1100");
  EXPECT_TRUE(second["nextCursor"].is_null());

  auto elsewhere = get("/api/v1/admin/users/registered?limit=100&cursor=" + cursor);
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.body, R"({"error":"cross_route_cursor"})");

  log_in("late", 1);
  auto stale = get("/api/v1/admin/users/online?limit=100&cursor=" + cursor);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, R"({"error":"expired_cursor"})");
}

TEST_F(ListRoutes, RegisteredUsersAndBans) {
  add_account("carol", 2, 1);
  add_account("dave", 1, 2);
  auto users = page("/api/v1/admin/users/registered?sort=username&direction=desc");
  ASSERT_EQ(users["rows"].size(), 2u);
  EXPECT_EQ(users["totalCount"], 2);
  const auto& dave = users["rows"][0];
  EXPECT_EQ(dave["username"], "dave");
  EXPECT_EQ(dave["level"], 1);
  EXPECT_EQ(dave["transfer"], Json({{"downloads", 0}, {"uploads", 0}}));
  EXPECT_FALSE(dave["cloaked"]);
  EXPECT_TRUE(dave["lastIpAddress"].is_null());

  persistence::NewBan ban;
  ban.id = persistence::Blob(16, 0);
  ban.id[15] = 9;
  ban.username = "spammer";
  ban.banned_at_utc = "2026-01-01T00:00:00Z";
  ban.banned_at = 1767225600;
  ban.reason = "spam";
  ban.admin = "boss";
  ASSERT_TRUE(persistence::add_ban(*database_, ban));
  auto bans = page("/api/v1/admin/bans");
  ASSERT_EQ(bans["rows"].size(), 1u);
  const auto& row = bans["rows"][0];
  EXPECT_EQ(row["username"], "spammer");
  EXPECT_EQ(row["ipAddress"], "*");  // the store keeps a missing side as "*"
  EXPECT_EQ(row["bannedAtUtc"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(row["reason"], "spam");

  auto filtered = get("/api/v1/admin/bans?filter=spam");
  EXPECT_EQ(filtered.status, 400);
  EXPECT_EQ(filtered.body, R"({"error":"filter_not_supported"})");
  EXPECT_EQ(get("/api/v1/admin/bans?limit=x").status, 400);
}

}  // namespace
}  // namespace brellix::admin
