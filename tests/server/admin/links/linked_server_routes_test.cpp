// The linked-server routes, the link settings and the redirect settings over
// loopback HTTP (libcurl) on a real main.sqlite: the change documents, the
// error answers in check order with the link runtime's hooks absent and
// present (fakes), and a link-settings change racing redirect changes.
#include "admin/links/linked_server_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "admin/links/redirect_settings.h"
#include "links/store/admin_listing.h"
#include "links/store/link_settings.h"
#include "settings/store/family_fingerprint.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/links/link_store_fixture.h"

namespace brellix::admin {
namespace {

using admin::testing::curl_request;
using admin::testing::CurlAnswer;

constexpr std::string_view kServers = "/api/v1/admin/linked-servers";

class LinkedServerRoutes : public links::testing::LinkStoreTest {
 protected:
  void serve(std::shared_ptr<const LinkRuntimeHooks> hooks = std::make_shared<const LinkRuntimeHooks>()) {
    served_.reset();
    auto router = std::make_shared<const http::Router>(linked_server_routes({repo_, &pool_, std::move(hooks)}));
    served_ = std::make_unique<admin::testing::ServedHandler>(router, admin::testing::router_handler(router));
  }
  void TearDown() override {
    served_.reset();
    LinkStoreTest::TearDown();
  }
  CurlAnswer call(const std::string& method, std::string_view path, const std::string& body = {},
                  std::vector<std::string> headers = {"Content-Type: application/json"}) {
    return curl_request(served_->port(), method, std::string(path), body, headers);
  }
  std::vector<links::LinkedServerListItem> stored() {
    auto all = links::list_all_linked_servers(repo_);
    EXPECT_TRUE(all);
    return all.value_or(std::vector<links::LinkedServerListItem>{});
  }

  runtime::BlockingPool pool_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(LinkedServerRoutes, CreateUpdateDeleteWithoutALinkRuntime) {
  serve();
  auto created = call("POST", kServers, R"({"hostname":" Hub.Example ","port":8888,"enabled":true,"password":"pw"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body,
            R"({"hostname":" Hub.Example ","port":8888,"enabled":true,"hasPassword":true,"restartRequired":true})");
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].hostname, "hub.example");
  EXPECT_FALSE(rows[0].password_authentication);  // "resolve" when absent
  EXPECT_EQ(rows[0].compression_mode, links::CompressionMode::Auto);
  EXPECT_EQ(rows[0].reconnect_seconds, 60);
  EXPECT_TRUE(rows[0].auto_reconnect && rows[0].redirect_target && rows[0].remote_password_set);
  // Without a remote password both stored secrets decrypt to the password.
  EXPECT_EQ(links::testing::text_of_bytes(*links::load_link_password(repo_, true, "hub.example", 8888)), "pw");

  auto updated = call("PUT", kServers,
                      R"({"hostname":"hub.example","port":8888,"enabled":false,"lanOverrideIp":"FE80:0:0:0:0:0:0:1",)"
                      R"("compressionMode":"max","comment":"c"})");
  EXPECT_EQ(updated.status, 200) << updated.body;
  rows = stored();
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[0].lan_override_ip, "fe80::1");
  EXPECT_EQ(rows[0].comment, "c");
  EXPECT_EQ(links::testing::text_of_bytes(*links::load_link_password(repo_, false, "hub.example", 8888)), "pw");
  // An update without compressionMode sets it back to auto.
  EXPECT_EQ(call("PUT", kServers, R"({"hostname":"hub.example","port":8888,"enabled":false})").status, 200);
  EXPECT_EQ(stored()[0].compression_mode, links::CompressionMode::Auto);

  auto deleted = call("DELETE", kServers, R"({"hostname":"HUB.example","port":8888})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body,
            R"({"hostname":"HUB.example","port":8888,"enabled":null,"hasPassword":false,"restartRequired":true})");
  EXPECT_TRUE(stored().empty());
}

TEST_F(LinkedServerRoutes, RefusalsInCheckOrder) {
  serve();
  ASSERT_TRUE(connect().execute_batch(
      "INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES ('guild.example', 7000, 1, x'00')"));
  add("taken.example", 8888);
  const std::string long_name(254, 'a');
  const std::string pw1025(1025, 'p');
  const std::string pw1024(1024, 'p');
  struct Case {
    std::string method;
    std::string body;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","extra":1})", 400, "invalid_request"},
      {"POST", R"({"hostname":"a","port":70000,"enabled":true,"password":"x"})", 400, "invalid_request"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true})", 400, "invalid_request"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","port":2})", 400, "invalid_request"},
      // Several faults: the host name is checked first.
      {"POST", R"({"hostname":"a b","port":0,"enabled":true,"password":""})", 400, "invalid_linked_server"},
      {"POST", R"({"hostname":")" + long_name + R"(","port":1,"enabled":true,"password":"x"})", 400,
       "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":0,"enabled":true,"password":"x"})", 400, "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":")" + pw1025 + R"("})", 400,
       "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","remotePassword":""})", 400,
       "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","lanOverrideIp":"10.0.0"})", 400,
       "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","reconnectSeconds":0})", 400,
       "invalid_linked_server"},
      {"POST", R"({"hostname":"a","port":1,"enabled":true,"password":"x","reconnectSeconds":9223372036854775808})",
       400, "invalid_linked_server"},
      {"POST", R"({"hostname":"GUILD.example","port":1,"enabled":true,"password":"x"})", 409, "registered_as_guild"},
      {"POST", R"({"hostname":"Taken.Example","port":8888,"enabled":true,"password":"x"})", 409,
       "linked_server_exists"},
      {"PUT", R"({"hostname":"nobody.example","port":1,"enabled":true})", 404, "linked_server_not_found"},
      {"PUT", R"({"hostname":"taken.example","port":8888,"enabled":true,"password":""})", 400,
       "invalid_linked_server"},
      {"DELETE", R"({"hostname":"nobody.example","port":1})", 404, "linked_server_not_found"},
      {"DELETE", R"({"hostname":"taken.example","port":8888,"enabled":true})", 400, "invalid_request"},
      {"POST", R"({"hostname":"b","port":1,"enabled":true,"password":")" + pw1024 + R"("})", 201, ""},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, kServers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.body.substr(0, 80) << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.body, R"({"error":")" + c.error + "\"}") << c.body.substr(0, 80);
    }
  }
  // Without the JSON content type every route refuses the body alike.
  for (const auto& method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(call(method, kServers, R"({"hostname":"a","port":1})", {}).body, R"({"error":"invalid_request"})");
  }
  EXPECT_EQ(stored().size(), 2u);  // taken.example and b
}

TEST_F(LinkedServerRoutes, ConnectAndApplierHooks) {
  serve();
  EXPECT_EQ(call("POST", "/api/v1/admin/linked-servers/connect", R"({"hostname":"a"})").body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(call("POST", "/api/v1/admin/linked-servers/connect", R"({"hostname":"a","port":1})").status, 503);

  auto asked = std::make_shared<std::vector<std::string>>();
  auto applied = std::make_shared<std::atomic<int>>(0);
  auto hooks = std::make_shared<LinkRuntimeHooks>();
  hooks->apply_settings = [applied]() -> runtime::Awaitable<bool> {
    co_return applied->fetch_add(1) % 2 == 0;  // taken up, then not
  };
  hooks->connect = [asked](std::string host, std::uint16_t port) -> runtime::Awaitable<LinkConnectOutcome> {
    asked->push_back(host + ":" + std::to_string(port));
    co_return host == "new" ? LinkConnectOutcome::Started
           : host == "old"  ? LinkConnectOutcome::AlreadyLinked
           : host == "gone" ? LinkConnectOutcome::NotFound
                            : LinkConnectOutcome::Unavailable;
  };
  serve(hooks);
  const std::pair<std::string, long> outcomes[] = {{"new", 204}, {"old", 409}, {"gone", 404}, {"broken", 503}};
  for (const auto& [host, status] : outcomes) {
    auto answer = call("POST", "/api/v1/admin/linked-servers/connect", R"({"hostname":")" + host + R"(","port":0})");
    EXPECT_EQ(answer.status, status) << host;
    if (status == 204) {
      EXPECT_TRUE(answer.body.empty());
    }
  }
  EXPECT_EQ(call("POST", "/api/v1/admin/linked-servers/connect", R"({"hostname":"old","port":0})").body,
            R"({"error":"linked_server_already_linked"})");
  EXPECT_EQ(asked->front(), "new:0");

  const std::string body = R"({"hostname":"h","port":1,"enabled":true,"password":"x"})";
  EXPECT_NE(call("POST", kServers, body).body.find(R"("restartRequired":false)"), std::string::npos);
  EXPECT_NE(call("PUT", kServers, body).body.find(R"("restartRequired":true)"), std::string::npos);
  // A failed change never reaches the applier.
  EXPECT_EQ(call("POST", kServers, body).status, 409);
  EXPECT_EQ(applied->load(), 2);
}

TEST_F(LinkedServerRoutes, LinkSettingsKeepTheRedirectSettings) {
  serve();
  auto read = call("GET", "/api/v1/admin/link-settings");
  EXPECT_EQ(read.body,
            R"({"hubMode":false,"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":true,"syncBlocks":false,)"
            R"("maxDirectLinks":0})");
  const auto redirect = call("GET", "/api/v1/admin/settings/redirect").body;
  EXPECT_EQ(redirect, R"({"redirectEnabled":false,"redirectPorts":[8875],"revision":)" +
                          std::to_string(settings::family_document_fingerprint(
                              nlohmann::json::parse(R"({"redirectEnabled":false,"redirectPorts":[8875]})"))) +
                          "}");
  auto changed = call("PUT", "/api/v1/admin/link-settings",
                      R"({"hubMode":true,"syncBans":false,"syncRegistered":false,"acceptRemoteUsers":false,)"
                      R"("maxDirectLinks":7})");
  EXPECT_EQ(changed.body,
            R"({"hubMode":true,"syncBans":false,"syncRegistered":false,"acceptRemoteUsers":false,"syncBlocks":false,)"
            R"("maxDirectLinks":7})");
  EXPECT_EQ(repo_.publisher->borrow().max_direct_links, 7u);  // published
  EXPECT_EQ(call("PUT", "/api/v1/admin/link-settings",
                 R"({"hubMode":true,"syncBans":false,"syncRegistered":false,"acceptRemoteUsers":false,)"
                 R"("syncBlocks":null,"maxDirectLinks":0})")
                .body.find(R"("maxDirectLinks":0)") != std::string::npos,
            true);
  EXPECT_EQ(call("GET", "/api/v1/admin/settings/redirect").body, redirect);
  for (const auto* bad : {R"({"hubMode":true})", R"({"hubMode":true,"syncBans":true,"syncRegistered":true,)"
                                                 R"("acceptRemoteUsers":true,"maxDirectLinks":4294967296})"}) {
    EXPECT_EQ(call("PUT", "/api/v1/admin/link-settings", bad).body, R"({"error":"invalid_request"})");
  }
}

TEST_F(LinkedServerRoutes, RedirectSettingsUnderTheirRevision) {
  serve();
  const auto first = nlohmann::json::parse(call("GET", "/api/v1/admin/settings/redirect").body);
  const std::string revision = std::to_string(first["revision"].get<std::uint64_t>());
  const std::string path = "/api/v1/admin/settings/redirect";
  // No If-Match wins over a malformed body.
  EXPECT_EQ(call("PUT", path, "{").body, R"({"error":"if_match_required"})");
  const std::vector<std::string> with_stale = {"Content-Type: application/json", "If-Match: \"1\""};
  EXPECT_EQ(call("PUT", path, R"({"redirectEnabled":true,"redirectPorts":[1]})", with_stale).status, 412);
  const std::vector<std::string> current = {"Content-Type: application/json", "If-Match: \"+" + revision + "\""};
  EXPECT_EQ(call("PUT", path, R"({"redirectEnabled":true,"redirectPorts":[70000]})", current).body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(call("PUT", path, R"({"redirectEnabled":true,"redirectPorts":[8875,0]})", current).body,
            R"({"error":"invalid_linked_server"})");
  auto saved = call("PUT", path, R"({"redirectEnabled":true,"redirectPorts":[8875,8876,8875]})", current);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto document = nlohmann::json::parse(saved.body);
  EXPECT_EQ(document["redirectPorts"], nlohmann::json::parse("[8875,8876]"));
  EXPECT_NE(document["revision"], first["revision"]);
  EXPECT_EQ(links::load_link_settings(repo_)->meta_ports, (std::vector<std::uint16_t>{8875, 8876}));
  EXPECT_EQ(call("PUT", path, R"({"redirectEnabled":true,"redirectPorts":[8875,8876,8875]})", current).status, 412);
}

// A link-settings change that loads the row while a redirect change commits
// must not write the old redirect values back: each change reads and writes
// inside one write transaction.
TEST_F(LinkedServerRoutes, LinkSettingsChangesNeverUndoARedirectChange) {
  std::atomic<bool> done{false};
  std::thread flags([&] {
    bool hub = false;
    while (!done.load()) {
      hub = !hub;
      auto saved = store_link_runtime_settings(repo_, hub, true, true, true, std::nullopt, std::nullopt);
      ASSERT_TRUE(saved || saved.error().kind == links::LinkedServerErrorKind::Storage);
    }
  });
  std::vector<std::uint16_t> last{8875};
  for (std::uint16_t round = 1; round <= 60; ++round) {
    auto loaded = links::load_link_settings(repo_);
    ASSERT_TRUE(loaded);
    const std::vector<std::uint16_t> ports{static_cast<std::uint16_t>(9000 + round)};
    auto stored = store_redirect_settings(repo_, round % 2 == 0, ports, redirect_document_revision(*loaded));
    if (std::holds_alternative<RedirectSaved>(stored)) last = ports;
    // Whatever the other thread wrote since, the ports are the last saved ones.
    ASSERT_EQ(links::load_link_settings(repo_)->meta_ports, last) << "round " << round;
  }
  done.store(true);
  flags.join();
  EXPECT_NE(last, (std::vector<std::uint16_t>{8875}));
}

}  // namespace
}  // namespace brellix::admin
