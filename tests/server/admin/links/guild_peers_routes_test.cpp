// The guild-peer routes over loopback HTTP (libcurl) through the
// administration serve loop, on a real main.sqlite: the documents, the
// key handling, the error codes, the same-cluster check and the change
// results with a guild service running (a fake) and with none.
#include "admin/links/guild_peers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "guild/store/guild_peers.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/links/link_store_fixture.h"
#include "support/text_codec.h"
#include "testkit/guild_fixture.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100";

std::string peer_body(std::string_view host, std::string_view extra = R"("key":")" "00112233445566778899aabbccddeeff\"",
                      int port = 9000) {
  std::string body = R"({"hostname":")" + std::string(host) + R"(","port":)" + std::to_string(port) +
                     R"(,"enabled":true,"autoReconnect":true)";
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

class GuildPeerRoutes : public links::testing::LinkStoreTest {
 protected:
  void serve(std::shared_ptr<features::GuildService> service) {
    auto router = std::make_shared<const http::Router>(guild_peer_routes(database_, pool_, GuildRuntimeHandle{service}));
    served_ = std::make_unique<testing::ServedHandler>(router, testing::router_handler(router));
  }
  void TearDown() override {
    served_.reset();
    LinkStoreTest::TearDown();
  }

  CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return curl_request(served_->port(), method, path, body, headers);
  }
  CurlAnswer list() { return call("GET", std::string(kGuildPeersPath)); }
  CurlAnswer add(const std::string& body) { return call("POST", std::string(kGuildPeersPath), body); }
  CurlAnswer change(const std::string& body) { return call("PUT", std::string(kGuildPeersPath), body); }
  CurlAnswer remove(std::string_view host) {
    return call("DELETE", std::string(kGuildPeersPath), R"({"hostname":")" + std::string(host) + "\"}");
  }
  CurlAnswer connect(std::string_view host) {
    return call("POST", std::string(kGuildPeerConnectPath), R"({"hostname":")" + std::string(host) + "\"}");
  }

  std::string stored_key(std::string_view host) {
    auto peers = guild::list_guild_peers_with_keys(database_);
    EXPECT_TRUE(peers);
    for (const auto& peer : peers.value_or(std::vector<guild::GuildPeerWithKey>{})) {
      if (peer.hostname == host) return support::hex_encode(peer.key.bytes());
    }
    return "<none>";
  }

  runtime::BlockingPool pool_;
  std::unique_ptr<testing::ServedHandler> served_;
};

void expect_answer(const CurlAnswer& answer, long status, std::string_view body, std::string_view what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.body, body) << what;
}

TEST_F(GuildPeerRoutes, WithoutAGuildServiceChangesAreStoredAndNeedARestart) {
  serve(nullptr);
  expect_answer(list(), 200, R"({"availability":{"ineligibleServers":[]},"rows":[],"running":false})", "empty list");

  expect_answer(add(peer_body("peer.example", R"("key":"  )" + kKeyHex + R"(  ","comment":"first")")), 201,
                R"({"restartRequired":true})", "add");
  auto listed = list();
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"availability":{"ineligibleServers":[]},"rows":[{"autoReconnect":true,"comment":"first",)"
            R"("connectHost":null,"enabled":true,"hasKey":true,"hostname":"peer.example","port":9000,)"
            R"("remoteAbbreviation":"","status":null}],"running":false})");
  EXPECT_EQ(listed.body.find(kKeyHex), std::string::npos);
  EXPECT_EQ(stored_key("peer.example"), kKeyHex);

  // A change without a key, with a null key or with a blank one keeps the
  // stored key; a new key replaces it.
  for (std::string_view keep : {std::string_view(), std::string_view(R"("key":null)"), std::string_view(R"("key":"   ")")}) {
    expect_answer(change(peer_body("PEER.example", keep, 9001)), 200, R"({"restartRequired":true})", keep);
    EXPECT_EQ(stored_key("peer.example"), kKeyHex) << keep;
  }
  expect_answer(change(peer_body("peer.example", R"("key":")" + kOtherKeyHex + "\"", 9002)), 200,
                R"({"restartRequired":true})", "new key");
  EXPECT_EQ(stored_key("peer.example"), kOtherKeyHex);
  EXPECT_EQ(int_of("SELECT port FROM guild_peers"), 9002);

  expect_answer(connect("peer.example"), 503, R"({"error":"guild_peers_unavailable"})", "connect");
  expect_answer(remove("Peer.Example"), 200, R"({"restartRequired":true})", "delete");
  expect_answer(remove("peer.example"), 404, R"({"error":"guild_peer_not_found"})", "delete again");
}

TEST_F(GuildPeerRoutes, RefusalsAndTheirCodes) {
  serve(nullptr);
  ASSERT_EQ(add(peer_body("peer.example")).status, 201);
  LinkStoreTest::add("link.example", 8888);
  struct Case {
    std::string method;
    std::string body;
    long status;
    std::string_view error;
  };
  const std::string long_key(2050, 'a');
  const Case cases[] = {
      {"POST", "{", 400, "invalid_request"},
      {"POST", peer_body("p.example", "", 70000), 400, "invalid_request"},
      {"POST", peer_body("p.example", R"("extra":1)"), 400, "invalid_request"},
      {"POST", peer_body("p.example", R"("comment":null)"), 400, "invalid_request"},
      {"POST", peer_body("p.example", "", 0), 400, "invalid_guild_peer"},  // no key
      {"POST", peer_body("p.example", R"("key":")" + kKeyHex + "\"", 0), 400, "invalid_guild_peer"},
      {"POST", peer_body("p.example", R"("key":")" + kKeyHex.substr(0, 31) + "\""), 400, "invalid_guild_peer"},
      {"POST", peer_body("p.example", R"("key":")" + kKeyHex + "0\""), 400, "invalid_guild_peer"},
      {"POST", peer_body("p.example", R"("key":")" + kKeyHex.substr(0, 30) + "zz\""), 400, "invalid_guild_peer"},
      {"POST", peer_body("p.example", R"("key":")" + long_key + "\""), 400, "invalid_guild_peer"},
      {"POST", peer_body("bad host", R"("key":")" + kKeyHex + "\""), 400, "invalid_guild_peer"},
      {"POST", peer_body("p.example", R"("key":")" + kKeyHex + R"(","connectHost":"a b")"), 400,
       "invalid_guild_peer"},
      {"POST", peer_body("PEER.EXAMPLE"), 409, "guild_peer_exists"},
      {"POST", peer_body("LINK.example"), 409, "registered_as_link"},
      {"PUT", peer_body("unknown.example", ""), 404, "guild_peer_not_found"},
      {"PUT", peer_body("peer.example", "", 0), 400, "invalid_guild_peer"},
      {"DELETE", R"({"hostname":"peer.example","port":1})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, std::string(kGuildPeersPath), c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.body.substr(0, 120) << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"error":")" + std::string(c.error) + "\"}") << c.body.substr(0, 120);
  }
  // Nothing refused was stored; the one peer is as it was.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM guild_peers"), 1);
  EXPECT_EQ(int_of("SELECT port FROM guild_peers"), 9000);

  // A wrong content type is a body the reader refuses.
  auto untyped = curl_request(served_->port(), "POST", std::string(kGuildPeersPath), peer_body("q.example"),
                              {"Content-Type: text/plain"});
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(untyped.body, R"({"error":"invalid_request"})");

  // A blank connect host is no connect host.
  ASSERT_EQ(add(peer_body("blank.example", R"("key":")" + kKeyHex + R"(","connectHost":"   ")")).status, 201);
  EXPECT_EQ(text_of("SELECT connect_host FROM guild_peers WHERE hostname = 'blank.example'"), "<null>");
}

TEST_F(GuildPeerRoutes, WithARunningServiceChangesAreAppliedAndStatesShown) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->cluster = features::GuildClusterState{{"home.example", "member.example"}, {}};
  serve(guild);

  expect_answer(add(peer_body("peer.example")), 201, R"({"restartRequired":false})", "add");
  expect_answer(add(peer_body("second.example")), 201, R"({"restartRequired":false})", "second");
  ASSERT_EQ(guild->applied.size(), 2u);
  EXPECT_EQ(guild->applied.back(), (std::vector<std::string>{"peer.example", "second.example"}));
  guild->apply_succeeds = false;
  expect_answer(change(peer_body("second.example", "", 9100)), 200, R"({"restartRequired":true})", "not taken");
  guild->apply_succeeds = true;

  // The service's table names the peer in another letter case.
  auto receiver = guild->connect_peer("Peer.Example", {0, 2});
  auto listed = nlohmann::json::parse(list().body);
  EXPECT_EQ(listed["running"], true);
  ASSERT_EQ(listed["rows"].size(), 2u);
  const auto& connected = listed["rows"][0]["status"];
  EXPECT_EQ(connected["state"], "connected");
  EXPECT_EQ(connected["direction"], "outbound");
  EXPECT_EQ(connected["connectedSince"], 1000);
  EXPECT_EQ(connected["capabilities"], nlohmann::json({"chat", "browse"}));
  EXPECT_EQ(listed["rows"][1]["status"]["state"], "idle");  // not in the service's table
  EXPECT_TRUE(listed["rows"][1]["status"]["connectedSince"].is_null());
  EXPECT_TRUE(listed["rows"][1]["status"]["lastClose"].is_null());

  expect_answer(connect("PEER.example"), 204, "", "connect");
  EXPECT_EQ(guild->woken, std::vector<std::string>{"Peer.Example"});
  expect_answer(connect("nobody.example"), 404, R"({"error":"guild_peer_not_found"})", "connect unknown");
  expect_answer(remove("second.example"), 200, R"({"restartRequired":false})", "delete");
  EXPECT_EQ(guild->applied.back(), std::vector<std::string>{"peer.example"});

  guild->cluster->ineligible = {"old.example"};
  EXPECT_EQ(nlohmann::json::parse(list().body)["availability"]["ineligibleServers"],
            nlohmann::json({"old.example"}));
  expect_answer(connect("peer.example"), 409, R"({"error":"guild_cluster_unavailable"})", "connect ineligible");
}

TEST_F(GuildPeerRoutes, TheSameClusterCheck) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  guild->cluster = features::GuildClusterState{{"member.example"}, {}};
  serve(guild);
  ASSERT_EQ(add(peer_body("peer.example")).status, 201);
  ASSERT_EQ(add(peer_body("fresh.example")).status, 201);
  {
    auto table = guild->peer_table().lock();
    ASSERT_TRUE(table);
    auto& reported = (**table)["Peer.Example"];
    reported.server_name = "Peer.Example";
    reported.remote_cluster = std::vector<std::string>{"Peer.example", "Far.Example"};
    auto& fresh = (**table)["fresh.example"];
    fresh.server_name = "fresh.example";  // no report yet: passed over
  }
  const std::string key = R"("key":")" + kKeyHex + "\"";
  struct Case {
    std::string method;
    std::string host;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "HOME.example", 409, R"({"error":"guild_peer_same_cluster","peer":null})"},
      {"POST", "member.EXAMPLE", 409, R"({"error":"guild_peer_same_cluster","peer":null})"},
      {"POST", "far.example", 409, R"({"error":"guild_peer_same_cluster","peer":"Peer.Example"})"},
      {"PUT", "far.example", 409, R"({"error":"guild_peer_same_cluster","peer":"Peer.Example"})"},
      {"PUT", "peer.example", 200, R"({"restartRequired":false})"},  // its own report does not refuse it
      {"POST", "new.example", 201, R"({"restartRequired":false})"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, std::string(kGuildPeersPath), peer_body(c.host, key));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.host << ": " << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.host;
  }
  // The check runs before the key is decoded.
  EXPECT_EQ(add(peer_body("far.example", R"("key":"zz")")).status, 409);

  guild->cluster.reset();
  expect_answer(add(peer_body("other.example")), 409, R"({"error":"guild_cluster_unavailable"})", "unreadable");
  guild->cluster = features::GuildClusterState{{}, {"old.example"}};
  expect_answer(change(peer_body("peer.example")), 409, R"({"error":"guild_cluster_unavailable"})", "ineligible");
  // DELETE runs no check.
  expect_answer(remove("peer.example"), 200, R"({"restartRequired":false})", "delete");
}

// Concurrent changes are settled by the store: of two adds of one name
// exactly one is stored; adds of distinct names all are, and every reload
// handed to the service is a consistent list.
TEST_F(GuildPeerRoutes, ConcurrentChangesWithARunningService) {
  auto guild = std::make_shared<features::testing::FakeGuild>();
  serve(guild);
  constexpr int kWriters = 6;
  std::vector<long> same(kWriters);
  std::vector<long> distinct(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      same[i] = add(peer_body("contested.example")).status;
      distinct[i] = add(peer_body("peer" + std::to_string(i) + ".example")).status;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(same.begin(), same.end(), 201), 1);
  EXPECT_EQ(std::count(same.begin(), same.end(), 409), kWriters - 1);
  EXPECT_EQ(std::count(distinct.begin(), distinct.end(), 201), kWriters);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM guild_peers"), kWriters + 1);
  ASSERT_EQ(guild->applied.size(), static_cast<std::size_t>(kWriters + 1));
  std::size_t largest = 0;
  for (const auto& reload : guild->applied) {
    EXPECT_TRUE(std::is_sorted(reload.begin(), reload.end())) << reload.size();
    largest = std::max(largest, reload.size());
  }
  // The reload after the last commit saw every peer.
  EXPECT_EQ(largest, static_cast<std::size_t>(kWriters + 1));
}

}  // namespace
}  // namespace brellix::admin
