// The built server with a linked dynamic-DNS account, in a network
// namespace of its own with the fake service: the first address update
// reaches the service once the start delay has passed (30 s normally; the
// test knob makes it 2 s here, the loop's own timing is checked on the
// manual clock in the link's task tests) with both host names and the
// account's Basic value, the per-host lines are written, the password shows
// nowhere, and SIGTERM ends the server with 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pellar_link/link.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "support/crypto.h"
#include "testkit/sanitizer.h"
#include "testkit/wait.h"

namespace brellix::pellar_link {
namespace {

using brellix::testing::wait_catching_sigterm;
using brellix::testing::wait_exit;

constexpr std::string_view kPassword = "Link-Pass-4711";
// The start delay the server is given, and how long the test waits for the
// first update at most: the delay, the fake service's and the server's start
// and one exchange, several times over for a sanitizer build.
constexpr auto kStartDelay = std::chrono::seconds(2);
constexpr auto kFirstUpdateLimit = std::chrono::seconds(45);

class ServePellarTest : public brellix::testing::ServeFixture {
 protected:
  // Stores the linked account with its two hosts.
  void link_account(const persistence::MainDatabase& database) {
    auto link = pellar_link::new_pellar_link(
        database, reachability::new_pellar_link_handle(std::make_shared<reachability::OfflineTransport>()),
        std::make_shared<reachability::DetectedExternalAddress>(), reachability::new_local_ipv6(), {});
    auto sealed = pellar_link::encrypt_link_secret(*link, support::as_bytes(kPassword));
    ASSERT_TRUE(sealed);
    pellar_link::StoredLinkState state;
    state.account = pellar_link::StoredAccount{"op@example.net", *sealed};
    state.hosts = {{"a.example.net", std::nullopt, std::nullopt}, {"b.example.net", std::nullopt, std::nullopt}};
    state.primary = "a.example.net";
    ASSERT_TRUE(pellar_link::save_pellar_link_state(*link, state));
  }
};

TEST_F(ServePellarTest, TheFirstUpdateReachesTheServiceOnceTheStartDelayHasPassed) {
  if (auto missing = no_private_namespace()) GTEST_SKIP() << *missing;
  prepare_data_root();
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    link_account(*database);
    if (HasFatalFailure()) return;
  }
  const auto fake = program_.parent_path() / ".." / "tests" / "brellix-fake-pellar";
  ASSERT_TRUE(std::filesystem::exists(fake)) << fake;
  const auto fake_dir = dir_.path() / "fake";
  std::filesystem::create_directories(fake_dir);
  const auto requests = fake_dir / "requests.log";
  const auto log = logs_.path() / "serve.log";
  log_ = log;
  const std::string script =
      "ip link set lo up || exit 9\n"
      "\"$0\" --dir \"$1\" --port4 8443 --port6 8444 --lifetime 100 --log \"$1/requests.log\" "
      "--reply GET /api/ip 200 '{\"ip\":\"198.51.99.1\"}' "
      "--reply GET /nic/update 200 'good 198.51.99.1\\nnochg 198.51.99.1' > \"$1/fake.out\" 2>&1 &\n"
      "while [ ! -s \"$1/fake.out\" ]; do sleep 0.05; done\n"
      "unset BRELLIX_PELLAR_OFFLINE\n"
      "export BRELLIX_PELLAR_ROOT=https://127.0.0.1:8443 BRELLIX_PELLAR_IPV6_ROOT=https://[::1]:8444 "
      "BRELLIX_OUTBOUND_CA_FILE=\"$1/fake-pellar-ca.pem\" BRELLIX_TEST_START_DELAY_SECONDS=2\n"
      "exec \"$2\" serve --data-root \"$3\" --admin-bind 127.0.0.1:0\n";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto spawned = platform::spawn_child({"/usr/bin/env", "unshare", "-rn", "sh", "-c", script, fake.string(),
                                        fake_dir.string(), program_.string(), root_.string()},
                                       fd);
  ::close(fd);
  ASSERT_TRUE(spawned);
  const int server = *spawned;
  children_.push_back(server);
  const auto started = std::chrono::steady_clock::now();
  // The wait covers the fake service's start (its key) before the server's;
  // a sanitizer build runs both several times slower.
  bool catching = false;
  for (int round = 0; round < brellix::testing::kSanitizerSlowdown && !catching; ++round) {
    catching = wait_catching_sigterm(server);
  }
  ASSERT_TRUE(catching) << server_log();

  std::string logged;
  (void)brellix::testing::wait_until(
      [&] {
        logged = brellix::testing::read_file(requests);
        return logged.find("/nic/update") != std::string::npos;
      },
      kFirstUpdateLimit - (std::chrono::steady_clock::now() - started), std::chrono::milliseconds(50));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_NE(logged.find("/nic/update"), std::string::npos) << logged << server_log();
  EXPECT_NE(
      server_log().find("BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=2 link_quiet_s=60 minute_s=60"),
      std::string::npos)
      << server_log();
  EXPECT_GE(waited, kStartDelay);
  EXPECT_NE(logged.find("GET /nic/update?hostname=a.example.net,b.example.net&myip=198.51.99.1 authorization=" +
                        reachability::basic_authorization_value("op@example.net", kPassword)),
            std::string::npos)
      << logged;
  std::string lines;
  (void)brellix::testing::wait_until(
      [&] {
        lines = server_log();
        return lines.find("host=b.example.net") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_NE(lines.find("BRELLIX_PELLAR_UPDATE host=a.example.net address=198.51.99.1 address6=none result=good"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("BRELLIX_PELLAR_UPDATE host=b.example.net address=198.51.99.1 address6=none result=nochg"),
            std::string::npos)
      << lines;

  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << server_log();
  // The password is in no line and in no byte of the database.
  EXPECT_EQ(server_log().find(kPassword), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    if (entry.path().filename().string().starts_with("main.sqlite")) {
      EXPECT_EQ(brellix::testing::read_file(entry.path()).find(kPassword), std::string::npos) << entry.path();
    }
  }
}

// With BRELLIX_PELLAR_OFFLINE set (as for every built server the tests
// start) the status names "offline" as its service, so the page can tell a
// link switched off by configuration from a service that did not answer;
// a route that needs the service still answers as unreachable.
TEST_F(ServePellarTest, AnOfflineLinkSaysSoInItsStatus) {
  prepare_data_root();
  const std::uint16_t admin_port = brellix::testing::free_loopback_port();
  const int server = serve_admin(admin_port, logs_.path() / "offline.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(brellix::testing::connects(admin_port)) << server_log();
  const auto status = admin::testing::ask(admin_port, "GET", "/api/v1/admin/pellar");
  ASSERT_EQ(status.status, 200u) << status.body << server_log();
  EXPECT_EQ(status.body.rfind(R"({"service":"offline","account":null,)", 0), 0u) << status.body;
  const auto domains = admin::testing::ask(admin_port, "GET", "/api/v1/admin/pellar/domains");
  EXPECT_EQ(domains.status, 502u);
  EXPECT_EQ(domains.body, R"({"error":"pellar_unreachable"})");
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << server_log();
}

}  // namespace
}  // namespace brellix::pellar_link
