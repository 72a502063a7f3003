// The global user list (831) of the built program, asked over TCP by an
// Elite: the server, address and client patterns with their wildcards, each
// row naming the users the list must hold (the console user included).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeGlobalUserListTest : public brellix::testing::ServeFixture {};

TEST_F(ServeGlobalUserListTest, PatternsMatchWithWildcardsAndWithoutCase) {
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "ann", "annpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6700 \"other-client 2.0\" 3"));
  (void)boss.drain(std::chrono::milliseconds(300));

  const std::string console = "<console>";
  struct Row {
    std::string payload;
    std::vector<std::string> listed;  // sorted; the console user as "<console>"
  };
  const std::vector<Row> rows = {
      {"* -ip 127.*", {"ann", "boss"}},
      {"* -ip 127.0.0.?", {"ann", "boss"}},
      {"* -ip 127.0.0.??", {}},
      {"* -ip 0.0.*", {console}},
      {"* -ip 10.*", {}},
      {"* -client E2E-*", {"boss"}},
      {"* -client *client?2.0", {"ann"}},
      {"* -client console", {console}},
      {"e2e.* c", {console}},
      {"*.EXAMPLE -ip 127.0.0.1", {"ann", "boss"}},
      {"e2e.example", {console, "ann", "boss"}},
      {"e2e", {}},
      {"e2e.examplex", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    boss.send(831, row.payload);
    const auto frames = boss.read_until([](const ClientFrame& f) { return f.type == 831; });
    ASSERT_FALSE(frames.empty()) << server_log();
    ASSERT_EQ(frames.back().type, 831) << describe(frames);
    std::vector<std::string> listed;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      ASSERT_EQ(frames[i].type, 832) << describe(frames);
      const std::string name = frames[i].payload.substr(0, frames[i].payload.find(' '));
      listed.push_back(name.starts_with("Console-") ? console : name);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, row.listed) << describe(frames);
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::features
