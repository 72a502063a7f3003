// What the settings routes of the built program store, the next start
// loads: a value the start-up load would refuse (or replace by a built-in
// one) is refused by the route and leaves the stored settings as they were,
// whichever family carries it, and so is a name mode under which a stored
// channel would no longer load; what a route accepts is there after a
// restart on the same data root. Link settings are read whole: their array
// form holds all six elements.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "channels/channel_store.h"
#include "persistence/main_database.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

constexpr std::string_view kConsole = "/api/v1/admin/settings/console";
constexpr std::string_view kLogin = "/api/v1/admin/settings/login";
constexpr std::string_view kAnnouncement = "/api/v1/admin/settings/announcement";
constexpr std::string_view kBan = "/api/v1/admin/settings/ban";
constexpr std::string_view kLogging = "/api/v1/admin/settings/logging";
constexpr std::string_view kLinkSettings = "/api/v1/admin/link-settings";

// The login page with only the name mode chosen.
std::string login_page(bool two_byte) {
  return std::string(R"({"allowUnregistered":false,"allowTwoByteUsername":)") + (two_byte ? "true" : "false") +
         R"(,"multiLoginEnabled":false,"unregisteredLevel":"user","commonPasswordEnabled":false,"commonPassword":""})";
}

class ServeSettingsNextStartTest : public ServeSettingsFixture {
 protected:
  admin::testing::Answer put_link_settings(const std::string& body) {
    return ask(admin_port_, "PUT", kLinkSettings,
               "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\nContent-Type: application/json\r\n",
               body);
  }
};

TEST_F(ServeSettingsNextStartTest, WhatTheRoutesStoreTheNextStartLoads) {
  int server = serve_fresh_root();
  ASSERT_GT(server, 0);
  if (HasFailure()) return;

  // In order: a refusal changes nothing, so each step starts from what the
  // accepted steps before it stored.
  struct Step {
    std::string_view path;
    std::string body;
    unsigned status;
    std::string_view error;  // the refusal's code
  };
  const Step steps[] = {
      // The console name passes the account-name check of the snapshot's
      // name mode; a blank is outside both modes.
      {kConsole, R"({"consoleUsername":"bad name","consoleSpeed":0})", 400, "invalid_console_settings"},
      {kConsole, R"({"consoleUsername":"Console_2","consoleSpeed":11})", 400, "invalid_console_settings"},
      {kLogin, login_page(true), 200, ""},
      {kConsole, R"({"consoleUsername":"管理人","consoleSpeed":10})", 200, ""},
      // Narrow names only would leave the console's name to a refusal at
      // the next start.
      {kLogin, login_page(false), 400, "invalid_login_settings"},
      // The families: what the load replaces by its built-in values.
      {kAnnouncement, R"({"enabled":true,"intervalDays":0,"maxDeliveries":1,"sender":"Herald","body":"hi"})", 422,
       "invalid_announcement_settings"},
      {kAnnouncement, R"({"enabled":true,"intervalDays":7,"maxDeliveries":1,"sender":"bad name","body":"hi"})", 422,
       "invalid_announcement_settings"},
      {kAnnouncement, R"({"enabled":true,"intervalDays":7,"maxDeliveries":1,"sender":"Herald","body":"hi"})", 200, ""},
      {kBan, R"({"defaultBanTimeoutSecs":59})", 400, "invalid_ban_settings"},
      {kBan, R"({"defaultBanTimeoutSecs":60})", 200, ""},
      // A page that saves a second store with the settings.
      {kLogging, R"({"retentionDays":0,"wallopServerBans":false})", 400, "invalid_logging_settings"},
      {kLogging, R"({"retentionDays":30,"wallopServerBans":false})", 200, ""},
  };
  for (const auto& step : steps) {
    const auto before = get(step.path);
    const auto answer = replace(step.path, step.body);
    EXPECT_EQ(answer.status, step.status) << step.path << " " << step.body << "\n" << answer.body << server_log();
    if (step.status == 200) continue;
    EXPECT_EQ(answer.body, R"({"error":")" + std::string(step.error) + R"("})") << step.path << " " << step.body;
    EXPECT_EQ(get(step.path), before) << step.path << " " << step.body;
  }

  stop_server(server);
  server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << "the restart did not serve\n" << server_log();
  const auto console = get(kConsole);
  EXPECT_EQ(console["consoleUsername"], "管理人") << console.dump();
  EXPECT_EQ(console["consoleSpeed"], 10);
  EXPECT_EQ(get(kLogin)["allowTwoByteUsername"], true);
  const auto announcement = get(kAnnouncement);
  EXPECT_EQ(announcement["intervalDays"], 7) << announcement.dump();
  EXPECT_EQ(announcement["sender"], "Herald");
  EXPECT_EQ(get(kBan)["defaultBanTimeoutSecs"], 60);
  const auto logging = get(kLogging);
  EXPECT_EQ(logging["retentionDays"], 30) << logging.dump();
  EXPECT_EQ(logging["wallopServerBans"], false);
  stop_server(server);
  EXPECT_EQ(server_log().find("DEGRADED"), std::string::npos) << server_log();
}

// The link settings are read whole: an array of four or five elements is
// refused and changes nothing; the six of the document, null reading as
// none, are stored and loaded again by the next start.
TEST_F(ServeSettingsNextStartTest, TheLinkSettingsArrayHoldsAllSixElements) {
  int server = serve_fresh_root();
  ASSERT_GT(server, 0);
  if (HasFailure()) return;

  const auto before = ask(admin_port_, "GET", kLinkSettings).body;
  for (const std::string body : {"[false,false,false,false]", "[true,false,false,false,null]"}) {
    const auto answer = put_link_settings(body);
    EXPECT_EQ(answer.status, 400u) << body << " " << answer.body;
    EXPECT_EQ(answer.body, R"({"error":"invalid_request"})") << body;
  }
  EXPECT_EQ(ask(admin_port_, "GET", kLinkSettings).body, before);
  const auto stored = put_link_settings("[true,false,false,false,null,null]");
  EXPECT_EQ(stored.status, 200u) << stored.body;

  stop_server(server);
  server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << "the restart did not serve\n" << server_log();
  const auto links = nlohmann::json::parse(ask(admin_port_, "GET", kLinkSettings).body, nullptr, false);
  EXPECT_EQ(links["hubMode"], true) << links.dump();
  EXPECT_EQ(links["syncBans"], false) << links.dump();
  stop_server(server);
}

// The points document at the edges of its value types, in the object form
// with enumeration words in their one-entry form and in the array form:
// each one the route accepts is what the next start loads, not a section
// that the start-up schema check refuses.
TEST_F(ServeSettingsNextStartTest, AcceptedPointsDocumentsSurviveARestart) {
  int server = serve_fresh_root();
  ASSERT_GT(server, 0);
  if (HasFailure()) return;

  constexpr std::string_view kPoints = "/api/v1/admin/settings/points";
  const std::string kMaxSigned = "9223372036854775807";
  const std::string kMaxUnsigned = "18446744073709551615";
  const std::string block = R"({"shareCount":{"enabled":true,"value":)" + kMaxUnsigned +
                            R"(},"shareSize":{"enabled":true,"value":)" + kMaxUnsigned +
                            R"(,"unit":{"mb":null}},"combination":{"and":null}})";
  const std::string documents[] = {
      R"({"enabled":false,"initialGrant":)" + kMaxSigned + R"(,"channelMessageCredit":)" + kMaxSigned +
          R"(,"acceptedSearchCost":)" + kMaxSigned + R"(,"transferRequesterCost":)" + kMaxSigned +
          R"(,"transferSharerReward":)" + kMaxSigned + R"(,"userTransferModPlusOnly":true,"negativeLimit":)" +
          kMaxSigned + R"(,"searchBlock":)" + block + R"(,"browseQueueBlock":)" + block + "}",
      "[true,0,0,0,0,0,false,0,[[false,1],[false,1,\"gb\"],\"or\"],[[true,1],[true," + kMaxUnsigned +
          ",\"mb\"],\"and\"]]",
  };
  for (const auto& document : documents) {
    const auto saved = replace(kPoints, document);
    ASSERT_EQ(saved.status, 200u) << document << "\n" << saved.body;
    const auto stored = nlohmann::json::parse(saved.body, nullptr, false);

    stop_server(server);
    server = serve();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(connects(admin_port_)) << "the restart did not serve " << document << "\n" << server_log();
    EXPECT_EQ(get(kPoints), stored) << document;
  }
  stop_server(server);
  EXPECT_EQ(server_log().find("DEGRADED"), std::string::npos) << server_log();
}

// A registered channel keeps a voice of wide characters: the narrow name
// mode would make the next start refuse the channel, and so the start.
TEST_F(ServeSettingsNextStartTest, NarrowNamesWaitForTheChannelsVoices) {
  prepare_data_root([](settings::OpenNapSettings& s) { s.allow_two_byte_username = true; });
  ASSERT_FALSE(HasFatalFailure());
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    const channels::RegisteredChannelStore store{*database, true};
    auto snapshot = channels::load_registered_channel_snapshot(store);
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(channels::set_registered_channel_voices(store, static_cast<std::uint64_t>(snapshot->revision),
                                                        "#lobby", {"声優"}));
  }
  log_ = logs_.path() / "serve.log";
  int server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();

  const auto before = get(kLogin);
  const auto narrow = replace(kLogin, login_page(false));
  EXPECT_EQ(narrow.status, 400u) << narrow.body << server_log();
  EXPECT_EQ(narrow.body, R"({"error":"invalid_login_settings"})");
  EXPECT_EQ(get(kLogin), before);

  stop_server(server);
  server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(connects(admin_port_)) << "the restart did not serve\n" << server_log();
  EXPECT_EQ(get(kLogin)["allowTwoByteUsername"], true);
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
