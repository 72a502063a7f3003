// The settings routes of the built program: the MOTD, the login notice, the
// level names and the server name changed over HTTP reach the next OpenNap
// login; the console renamed over HTTP joins a channel under its new name;
// after a restart everything is kept.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/admin/admin_http_support.h"
#include "server/entry/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

bool has_frame(const std::vector<ClientFrame>& frames, std::uint16_t type, std::string_view payload) {
  for (const auto& frame : frames) {
    if (frame.type == type && frame.payload == payload) return true;
  }
  return false;
}

class ServeSettingsTest : public ServeSettingsFixture {
 protected:
  // The frames of a fresh login until the line is quiet (the greeting, the
  // MOTD and the login notice).
  std::vector<ClientFrame> log_in(ServeClient& client, std::string_view name, std::string_view password) {
    client.send(2, std::string(name) + " " + std::string(password) + " 6699 \"e2e-client 1.0\" 7");
    return client.read_greeting();
  }
};

TEST_F(ServeSettingsTest, ChangesReachTheNextLoginAndTheConsoleAndOutliveARestart) {
  int server = serve_fresh_root();
  ASSERT_GT(server, 0);
  if (HasFailure()) return;

  const std::string settings = "/api/v1/admin/settings/";
  ASSERT_EQ(replace(settings + "motd", R"({"body":"Welcome from e2e\n;hidden"})").status, 200u) << server_log();
  ASSERT_EQ(replace(settings + "login-notice", R"({"enabled":true,"sender":"Herald","body":"read the rules"})").status,
            200u);
  ASSERT_EQ(replace(settings + "level-names",
                    R"({"roleDisplayNames":["Leech","Member","Moderator","Admin","Elite","Console"]})")
                .status,
            200u);
  auto renamed = replace(settings + "server-name", R"({"serverName":"renamed.example","displayName":"Renamed"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  auto console = replace(settings + "console", R"({"consoleUsername":"Operator2","consoleSpeed":3})");
  ASSERT_EQ(console.status, 200u) << console.body << server_log();

  ServeClient boss(port_);
  auto greeting = log_in(boss, "boss", "bosspass1");
  EXPECT_TRUE(has_frame(greeting, 621, "Welcome from e2e")) << describe(greeting) << server_log();
  EXPECT_FALSE(has_frame(greeting, 621, ";hidden")) << describe(greeting);
  EXPECT_TRUE(has_frame(greeting, 621, "server: renamed.example")) << describe(greeting);
  EXPECT_TRUE(has_frame(greeting, 205, "Herald read the rules")) << describe(greeting);

  // The renamed console joins a channel and the client sees it arrive.
  boss.send(400, "#lobby");
  ASSERT_TRUE(boss.read_type(405)) << server_log();
  auto joined =
      ask(admin_port_, "POST", "/api/v1/console/channel/join",
          "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\nContent-Type: application/json\r\n",
          R"({"channel":"#lobby"})");
  ASSERT_EQ(joined.status, 200u) << joined.body << server_log();
  auto arrival = boss.read_type(406);
  ASSERT_TRUE(arrival) << server_log();
  EXPECT_TRUE(arrival->payload.starts_with("#lobby Operator2 ")) << arrival->payload;

  stop_server(server);
  server = serve();
  ASSERT_GT(server, 0);
  EXPECT_EQ(get(settings + "motd")["body"], "Welcome from e2e\n;hidden");
  EXPECT_EQ(get(settings + "login-notice")["sender"], "Herald");
  EXPECT_EQ(get(settings + "level-names")["roleDisplayNames"][1], "Member");
  EXPECT_EQ(get(settings + "server-name")["serverName"], "renamed.example");
  EXPECT_EQ(get(settings + "console")["consoleUsername"], "Operator2");
  stop_server(server);
  EXPECT_EQ(server_log().find("DEGRADED"), std::string::npos) << server_log();
}

}  // namespace
}  // namespace brellix::testing
