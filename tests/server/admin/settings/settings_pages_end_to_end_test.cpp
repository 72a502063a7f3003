// The settings pages of the built program: unregistered users admitted as
// "user" log in at level User; the listener moves to a new port; a blocked
// client name is refused at login and a blocked file name at share; after a
// restart every value is kept.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

class ServeSettingsPagesTest : public ServeSettingsFixture {
 protected:
  admin::testing::Answer replace_page(std::string_view page, const std::string& body) {
    return replace("/api/v1/admin/settings/" + std::string(page), body);
  }
  // The fields of the whois answer about `nick`, asked until `ready` holds.
  std::vector<std::string> whois(ServeClient& asker, const std::string& nick,
                                 const std::function<bool(const std::vector<std::string>&)>& ready) {
    std::vector<std::string> fields;
    bool answered = true;
    (void)wait_until([&] {
      asker.send(603, nick);
      auto answer = asker.read_until([](const ClientFrame& f) { return f.type == 604; });
      answered = !answer.empty() && answer.back().type == 604;
      if (!answered) return true;
      fields = fields_of(answer.back().payload);
      return ready(fields);
    }, kDefaultWaitBound, kRequestPollInterval);
    if (!answered) return {};
    return fields;
  }
};

TEST_F(ServeSettingsPagesTest, PagesActOnTheRunningServerAndOutliveARestart) {
  int server = serve_fresh_root();
  ASSERT_GT(server, 0);
  if (HasFailure()) return;

  auto login = replace_page("login", R"([true,false,false,"user",false,""])");
  ASSERT_EQ(login.status, 200u) << login.body << server_log();
  auto blocked = replace_page("client-blocklist", R"({"rules":[[true,"blocked-client","prefix","",""]]})");
  ASSERT_EQ(blocked.status, 200u) << blocked.body;
  auto files = replace_page("filename-blocklist", R"({"rules":["secret"],"enabled":true})");
  ASSERT_EQ(files.status, 200u) << files.body;

  // A stranger logs in unregistered, at level User.
  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  ServeClient stranger(port_);
  ASSERT_TRUE(logged_in(stranger, "stranger anything 6700 \"e2e-client 1.0\" 3"));
  auto level = whois(boss, "stranger", [](const auto& f) { return f.size() > 1; });
  ASSERT_GT(level.size(), 1u) << server_log();
  EXPECT_EQ(level[1], "User");

  // A blocked file name is kept out of the shares; the other is shared.
  stranger.send(100, R"("C:\music\secret song.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  stranger.send(100, R"("C:\music\open song.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  auto shared = whois(boss, "stranger", [](const auto& f) { return f.size() > 5 && f[5] == "1"; });
  ASSERT_GT(shared.size(), 5u);
  EXPECT_EQ(shared[5], "1") << server_log();
  // The blocked one does not follow.
  EXPECT_TRUE(stays_false(
      [&] {
        shared = whois(boss, "stranger", [](const auto& f) { return f.size() > 5; });
        return shared.size() <= 5u || shared[5] != "1";
      },
      kProcessQuietPeriod))
      << "the blocked file was shared";
  ASSERT_GT(shared.size(), 5u);
  EXPECT_EQ(shared[5], "1") << "the blocked file was shared";

  // A blocked client name is refused.
  ServeClient refused(port_);
  refused.send(2, "outsider anything 6701 \"blocked-client 2.0\" 3");
  auto answer = refused.read_until(is_login_answer);
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.back().type, 3) << describe(answer);

  // The listener moves: the new port accepts, the old one refuses (its
  // sessions end with it; no reconnect cooldown holds the next login back).
  const std::uint16_t moved = free_loopback_port();
  auto listener = replace_page("listener", R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(moved) +
                                          R"(}],"maxSessions":100,"loginTimeoutSeconds":30,"maxConnectionsPerIp":8,)"
                                          R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false})");
  ASSERT_EQ(listener.status, 200u) << listener.body << server_log();
  EXPECT_TRUE(connects(moved)) << server_log();
  EXPECT_FALSE(connects(port_));
  ServeClient late(moved);
  EXPECT_TRUE(logged_in(late, "latecomer anything 6702 \"e2e-client 1.0\" 3"));

  stop_server(server);
  port_ = moved;
  server = serve();
  ASSERT_GT(server, 0);
  EXPECT_EQ(get("/api/v1/admin/settings/login")["unregisteredLevel"], "user");
  EXPECT_EQ(get("/api/v1/admin/settings/client-blocklist")["rules"][0]["pattern"], "blocked-client");
  EXPECT_EQ(get("/api/v1/admin/settings/filename-blocklist")["rules"][0], "secret");
  EXPECT_EQ(get("/api/v1/admin/settings/listener")["endpoints"][0]["port"], moved);
  stop_server(server);
  EXPECT_EQ(server_log().find("DEGRADED"), std::string::npos) << server_log();
}

}  // namespace
}  // namespace brellix::testing
