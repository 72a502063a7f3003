// The settings routes of the built program: the MOTD, the login notice, the
// level names and the server name changed over HTTP reach the next OpenNap
// login; the console renamed over HTTP joins a channel under its new name;
// after a restart everything is kept.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "persistence/main_database.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"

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


// The end frame of a full channel list request (827): 617 when the server
// answers with the ordinary list, 827 when with the full one.
std::optional<std::uint16_t> full_list_answer(ServeClient& client) {
  client.send(827, "");
  auto frames = client.read_until([](const ClientFrame& f) { return f.type == 617 || f.type == 827; });
  if (frames.empty() || (frames.back().type != 617 && frames.back().type != 827)) return std::nullopt;
  return frames.back().type;
}

// A User asking for the full channel list gets it once the operator has
// switched listallForUsers on, without a restart.
TEST_F(ServeSettingsTest, TheFullChannelListForUsersFollowsTheSavedSwitch) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(register_test_account(*database, "wren", "wrenpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();

  ServeClient wren(port_);
  ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6699 \"e2e-client 1.0\" 3"));
  EXPECT_EQ(full_list_answer(wren), std::optional<std::uint16_t>(617)) << server_log();

  const std::string channel = "/api/v1/admin/settings/channel";
  auto document = get(channel);
  ASSERT_FALSE(document.is_discarded());
  ASSERT_EQ(document["listallForUsers"], false);
  document.erase("revision");
  document["listallForUsers"] = true;
  auto saved = replace(channel, document.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body << server_log();
  EXPECT_EQ(full_list_answer(wren), std::optional<std::uint16_t>(827)) << server_log();
  stop_server(server);
}

// The stored ignore-list and hotlist limits are the ones a User meets:
// with both at 2 the third name is refused (324 for the ignore list, no
// 301 for the hotlist), while a Moderator has no ignore-list limit.
TEST_F(ServeSettingsTest, TheStoredIgnoreAndHotlistLimitsApply) {
  prepare_data_root([](settings::OpenNapSettings& s) {
    s.max_ignore_list_entries = 2;
    s.max_hotlist_entries = 2;
  });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(register_test_account(*database, "wren", "wrenpass1", 1));
    ASSERT_TRUE(register_test_account(*database, "moss", "mosspass1", 2));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();

  auto ignore_answer = [](ServeClient& client, std::string_view name) -> std::optional<std::uint16_t> {
    client.send(322, name);
    auto frames = client.read_until([](const ClientFrame& f) { return f.type == 322 || f.type == 324; });
    if (frames.empty() || (frames.back().type != 322 && frames.back().type != 324)) return std::nullopt;
    return frames.back().type;
  };
  ServeClient wren(port_);
  ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6699 \"e2e-client 1.0\" 3"));
  EXPECT_EQ(ignore_answer(wren, "a1"), std::optional<std::uint16_t>(322)) << server_log();
  EXPECT_EQ(ignore_answer(wren, "a2"), std::optional<std::uint16_t>(322));
  EXPECT_EQ(ignore_answer(wren, "a3"), std::optional<std::uint16_t>(324));
  ServeClient moss(port_);
  ASSERT_TRUE(logged_in(moss, "moss mosspass1 6699 \"e2e-client 1.0\" 3"));
  for (const char* name : {"b1", "b2", "b3"}) {
    EXPECT_EQ(ignore_answer(moss, name), std::optional<std::uint16_t>(322)) << name;
  }

  // Hotlist adds answer 301 while there is room; the ignore list's count
  // (320) closes the sequence, so a missing 301 shows before it.
  for (const char* name : {"h1", "h2", "h3"}) wren.send(207, name);
  wren.send(320, "");
  auto frames = wren.read_until([](const ClientFrame& f) { return f.type == 320; });
  std::vector<std::string> accepted;
  for (const auto& frame : frames) {
    if (frame.type == 301) accepted.push_back(frame.payload);
  }
  EXPECT_EQ(accepted, (std::vector<std::string>{"h1", "h2"})) << describe(frames) << server_log();
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
