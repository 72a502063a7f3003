// The linked-server list over loopback HTTP: stored servers page by host
// and port with their row documents, the empty page of a server without
// links, and the live columns only while a link runtime runs.
#include "admin/links/links_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/management/management_routes.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/links/link_store_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;

class LinksView : public links::testing::LinkStoreTest {
 protected:
  void serve(std::shared_ptr<const links::LinkedServerManagementState> links) {
    auto state = new_management_state(nullptr, nullptr, pool_, clock_);
    ASSERT_TRUE(state);
    state->links = std::move(links);
    auto router = std::make_shared<const http::Router>(management_routes(std::move(*state)));
    served_ = std::make_unique<admin::testing::ServedHandler>(router, admin::testing::router_handler(router));
  }
  void TearDown() override {
    served_.reset();
    LinkStoreTest::TearDown();
  }
  Json page(const std::string& query = {}) {
    auto answer = admin::testing::curl_request(served_->port(), "GET", "/api/v1/admin/linked-servers" + query, {}, {});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }

  runtime::BlockingPool pool_;
  brellix::testing::ManualClock clock_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(LinksView, StoredServersAreListedWithoutLiveStateWhileNoLinkRuns) {
  for (int i = 0; i < 101; ++i) add("peer" + std::to_string(100 + i) + ".example", 8888);
  serve(std::make_shared<const links::LinkedServerManagementState>(links::LinkedServerManagementState{repo_, nullptr}));
  auto first = page("?limit=100");
  ASSERT_EQ(first["rows"].size(), 100u);
  EXPECT_EQ(first["totalCount"], 101);
  const auto& row = first["rows"][0];
  EXPECT_EQ(row["id"], "[peer100.example]:8888");
  EXPECT_TRUE(row["state"].is_null());
  EXPECT_TRUE(row["hasPassword"]);
  EXPECT_EQ(row.size(), 20u);
  const std::string cursor = first["nextCursor"];
  auto second = page("?limit=100&cursor=" + cursor);
  ASSERT_EQ(second["rows"].size(), 1u);
  EXPECT_EQ(second["rows"][0]["hostname"], "peer200.example");

  add("late.example", 8888);
  auto stale = admin::testing::curl_request(served_->port(), "GET",
                                            "/api/v1/admin/linked-servers?limit=100&cursor=" + cursor, {}, {});
  EXPECT_EQ(stale.body, R"({"error":"expired_cursor"})");
}

TEST_F(LinksView, WithoutARepositoryTheListIsEmpty) {
  serve(std::make_shared<const links::LinkedServerManagementState>());
  auto empty = page();
  EXPECT_EQ(empty["rows"], Json::array());
  EXPECT_EQ(empty["totalCount"], 0);
}

TEST(LinkedServerRow, LiveColumnsFollowTheRuntime) {
  links::LinkedServerAdminItem item;
  item.item.hostname = "peer.example";
  item.item.port = 8888;
  auto row = Json::parse(write_linked_server_row(item, true));
  EXPECT_EQ(row["state"], "disconnected");
  item.live = links::LinkLiveState{"linked_via", "hub.example"};
  row = Json::parse(write_linked_server_row(item, true));
  EXPECT_EQ(row["state"], "linked_via");
  EXPECT_EQ(row["stateVia"], "hub.example");
  EXPECT_TRUE(row["userCount"].is_null());
  EXPECT_TRUE(row["connectedSeconds"].is_null());
  item.live = links::LinkLiveState{"linked", "peer"};
  item.live->users = 12;
  item.live->files = 340;
  item.live->bytes = 5'000'000'000;
  item.live->connected_seconds = 75;
  row = Json::parse(write_linked_server_row(item, true));
  EXPECT_TRUE(row["stateVia"].is_null());
  EXPECT_EQ(row["userCount"], 12);
  EXPECT_EQ(row["fileCount"], 340);
  EXPECT_EQ(row["totalBytes"], 5'000'000'000);
  EXPECT_EQ(row["connectedSeconds"], 75);
  // Without a link runtime the live columns stay empty whatever was given.
  row = Json::parse(write_linked_server_row(item, false));
  EXPECT_TRUE(row["state"].is_null());
  EXPECT_TRUE(row["userCount"].is_null());
  EXPECT_EQ(row["authMode"], "password");
  EXPECT_EQ(row["compressionMode"], "auto");
}

TEST(LinkedServerRow, ADisconnectedRowNamesHowItsLastLinkEnded) {
  links::LinkedServerAdminItem item;
  item.item.hostname = "peer.example";
  item.item.port = 8888;
  const std::pair<std::optional<std::uint8_t>, Json> cases[] = {
      {0, "unreachable"}, {1, "refused"}, {2, "auth_failed"}, {3, "lost"},
      {4, "remote_closed"}, {5, "operator"}, {6, nullptr}, {std::nullopt, nullptr},
  };
  for (const auto& [reason, word] : cases) {
    item.end_reason = reason;
    auto row = Json::parse(write_linked_server_row(item, true));
    EXPECT_EQ(row["state"], "disconnected");
    EXPECT_EQ(row["lastError"], word) << (reason ? int(*reason) : -1);
  }
  // Only while disconnected, and only with a link runtime.
  item.end_reason = 2;
  EXPECT_TRUE(Json::parse(write_linked_server_row(item, false))["lastError"].is_null());
  item.live = links::LinkLiveState{"linked", "peer"};
  EXPECT_TRUE(Json::parse(write_linked_server_row(item, true))["lastError"].is_null());
}

}  // namespace
}  // namespace brellix::admin
