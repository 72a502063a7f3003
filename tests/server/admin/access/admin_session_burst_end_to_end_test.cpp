// The built program with an operator credential: the requests a page of the
// administration interface makes at once in one logged-in session (the
// dashboard asks for its documents together), twice as many as the
// credential checks that may run at once, are each answered while clients
// log in and out, each logout of the Elite writing its account: a request
// beyond the free lookup slots waits for one rather than being refused.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

class ServeAdminSessionBurstTest : public ServeFixture {
 protected:
  std::uint16_t admin_port_ = free_loopback_port();
};

TEST_F(ServeAdminSessionBurstTest, APagesBurstOfRequestsIsAnsweredWhileClientsLogIn) {
  prepare_data_root();
  ASSERT_NO_FATAL_FAILURE(store_operator_credential(settings::AdminExposure::Loopback));
  const int server = serve_admin(admin_port_, logs_.path() / "server.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  auto login = ask(admin_port_, "POST", "/api/v1/auth/login",
                   "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\nContent-Type: application/json\r\n",
                   R"({"username":"operator","password":"operator-pass"})");
  ASSERT_EQ(login.status, 200u) << login.body << server_log();
  const auto set_cookie = login.header("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  const std::string cookie = "Cookie: " + set_cookie->substr(0, set_cookie->find(';')) + "\r\n";

  // The Elite logs in and out over and over meanwhile: every logout keeps
  // its cloak state in the account, under the change counter.
  std::atomic<bool> done{false};
  std::thread logins([&] {
    while (!done.load()) {
      ServeClient boss(port_);
      boss.send(2, "boss bosspass1 6699 \"test-client 1.0\" 3");
      (void)boss.read_until(is_login_answer);
    }
  });

  // The dashboard's open streams, here of two pages: the operation log sends
  // a line for each login and logout, and checks its session's credential
  // again once an account write has moved the change counter.
  std::vector<std::unique_ptr<admin::testing::StreamReader>> streams;
  for (int page = 0; page < 2; ++page) {
    for (std::string_view stream : {"/api/v1/logs/stream", "/api/v1/realtime/metrics"}) {
      streams.push_back(std::make_unique<admin::testing::StreamReader>(
          admin_port_, "GET " + std::string(stream) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n"));
    }
  }
  std::thread reading([&] {
    while (!done.load()) {
      for (auto& stream : streams) (void)stream->wait_for("\n\n#never", std::chrono::milliseconds(5));
    }
  });

  // What the dashboard asks for when it opens, twice over: four times the
  // lookup slots.
  constexpr int kConnections = 16;
  constexpr int kRounds = 40;
  const std::array<std::string_view, kConnections / 2> paths{
      "/api/v1/logs/health",         "/api/v1/ready",
      "/api/v1/status/zozi-diz-listeners", "/api/v1/dashboard/history",
      "/api/v1/status/unregistered-audit-wallop", "/api/v1/status",
      "/api/v1/admin/users/online",  "/api/v1/settings/log-output"};
  std::mutex lock;
  std::map<std::string, int> refused;  // "path status body" -> how often
  std::barrier start(kConnections);
  std::vector<std::thread> pages;
  for (int c = 0; c < kConnections; ++c) {
    pages.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        auto answer = ask(admin_port_, "GET", paths[static_cast<std::size_t>(c) % paths.size()], cookie);
        if (answer.status != 200) {
          std::lock_guard guard(lock);
          ++refused[std::string(paths[static_cast<std::size_t>(c) % paths.size()]) + " " + std::to_string(answer.status) + " " +
                    answer.body];
        }
      }
    });
  }
  for (auto& page : pages) page.join();
  done.store(true);
  logins.join();
  reading.join();
  std::string seen;
  for (const auto& [what, count] : refused) seen += what + " x" + std::to_string(count) + "\n";
  EXPECT_TRUE(refused.empty()) << seen;
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
