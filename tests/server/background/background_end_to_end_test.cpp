// The built program's background tasks: with the extended report on, a
// 15 s statistics push and a force-enter rule stored first, the report is
// served, a client logged in is put into the rule's channel and gets 214
// and the 751 "server" probe within a period (shortened to two seconds by
// the test knob: the setting goes no lower than 15 s; the period itself is
// checked on the manual clock with the job), and SIGTERM ends the server
// cleanly. A stored access rule that names a host refuses the logins from
// the addresses that name resolves to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "persistence/accounts/access_rules.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::background {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

// The statistics push period of the servers under test.
constexpr std::chrono::seconds kPushPeriod{2};

class ServeBackgroundTest : public brellix::testing::ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ::setenv("BRELLIX_TEST_STATS_PUSH_SECONDS", std::to_string(kPushPeriod.count()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRELLIX_TEST_STATS_PUSH_SECONDS");
    ServeFixture::TearDown();
  }
};

TEST_F(ServeBackgroundTest, ReportPushAndForceEnterRunInTheBuiltProgram) {
  const std::uint16_t report_port = brellix::testing::free_loopback_port();
  prepare_data_root([report_port](settings::OpenNapSettings& settings) {
    settings.extended_report_enabled = true;
    settings.extended_report_port = report_port;
    settings.extended_report_hide_small_or_hub = false;
    settings.stats_push_secs = 15;
    settings.force_enter.enabled = true;
    settings.force_enter.rules = {{"#lobby", {settings::ForceEnterLevel::Elite}}};
  });
  if (HasFatalFailure()) return;
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  // The rule's join, once the session's shares have settled.
  auto joined = boss.read_until([](const ClientFrame& f) { return f.type == 405; });
  ASSERT_FALSE(joined.empty()) << server_log();
  EXPECT_EQ(joined.back().payload.substr(0, 6), "#lobby") << describe(joined);

  // The report: the header, then this server's row.
  std::string report;
  (void)brellix::testing::wait_until(
      [&] {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), report_port}, error);
        if (!error) boost::asio::read(socket, boost::asio::dynamic_buffer(report), error);  // until the server closes
        return report.find("\r\n") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  ASSERT_TRUE(report.starts_with("1 ")) << report;
  const auto row = brellix::testing::fields_of(report.substr(report.find("\r\n") + 2));
  ASSERT_GE(row.size(), 7u) << report;
  EXPECT_EQ(row[1], std::to_string(port_)) << report;
  EXPECT_TRUE(report.ends_with("\r\n")) << report;

  // The push within one period: 214 and the liveness probe. The bound is
  // short of the stored 15 s, so a push that kept the stored period fails.
  auto pushed = boss.read_until([](const ClientFrame& f) { return f.type == 751; }, brellix::testing::kDefaultWaitBound);
  ASSERT_FALSE(pushed.empty()) << server_log();
  ASSERT_EQ(pushed.back().type, 751) << describe(pushed) << server_log();
  EXPECT_NE(server_log().find("stats_push_s=" + std::to_string(kPushPeriod.count())), std::string::npos)
      << server_log();
  EXPECT_EQ(pushed.back().payload, "server");
  const bool stats = std::any_of(pushed.begin(), pushed.end(), [](const ClientFrame& f) { return f.type == 214; });
  EXPECT_TRUE(stats) << describe(pushed);

  stop_server(server);
  EXPECT_EQ(server_log().find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << server_log();
}

// "localhost" means nothing to a login until the hourly resolution, whose
// first pass runs at start, has looked it up: then this client's address
// is refused, until the rule is switched off.
TEST_F(ServeBackgroundTest, HostNameAccessRuleRefusesLoginsOnceResolved) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  const persistence::AccessRuleStore store{std::make_shared<const persistence::MainDatabase>(*database)};
  auto rule = persistence::insert_access_rule(store, "localhost", persistence::AccessRuleAction::DenyAlways, true);
  ASSERT_TRUE(rule);
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  std::vector<ClientFrame> answer;
  (void)brellix::testing::wait_until(
      [&] {
        Client boss(port_);
        boss.send(2, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
        answer = boss.read_until(brellix::testing::is_login_answer);
        return !answer.empty() && answer.back().type == 0;
      },
      brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(100));
  ASSERT_FALSE(answer.empty()) << server_log();
  EXPECT_EQ(answer.back().type, 0) << describe(answer) << server_log();

  // The same login passes once the rule is switched off: each login reads
  // the rules afresh.
  ASSERT_TRUE(persistence::set_access_rule_enabled(store, rule->id, false));
  Client boss(port_);
  EXPECT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));

  stop_server(server);
  EXPECT_EQ(server_log().find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << server_log();
}

}  // namespace
}  // namespace brellix::background
