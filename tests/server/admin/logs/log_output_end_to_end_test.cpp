// The log-output settings of the built program as the live operation log
// applies them: a category switched off leaves the log, while administrator
// actions, which the settings cannot switch off, stay in it even when the
// page sends `adminActions` false.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;

class ServeLogOutputTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string headers = {},
                              std::string body = {}) {
    headers += "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, std::move(headers), std::move(body));
  }
  // The categories of the live log's first snapshot.
  std::vector<std::string> snapshot_categories() {
    const std::string request = "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(admin_port_) + "\r\nConnection: close\r\n\r\n";
    const std::string raw = admin::testing::http_exchange(admin_port_, request, std::chrono::seconds(2));
    const auto event = raw.find("event: log_snapshot");
    std::vector<std::string> categories;
    if (event == std::string::npos) return categories;
    const auto data = raw.find("data: ", event);
    const auto end = raw.find('\n', data);
    const Json snapshot = Json::parse(raw.substr(data + 6, end - data - 6), nullptr, false);
    if (!snapshot.is_array()) return categories;
    for (const auto& entry : snapshot) categories.push_back(entry.value("category", "") + ":" + entry.value("messageKey", ""));
    return categories;
  }
  static bool has(const std::vector<std::string>& seen, std::string_view prefix) {
    return std::any_of(seen.begin(), seen.end(), [prefix](const std::string& s) { return s.starts_with(prefix); });
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

TEST_F(ServeLogOutputTest, AdministratorActionsStayInTheLogWhateverAdminActionsSays) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "server.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  auto read = call("GET", "/api/v1/settings/log-output");
  ASSERT_EQ(read.status, 200u) << read.body;
  const auto etag = read.header("etag");
  ASSERT_TRUE(etag);
  auto saved = call("PUT", "/api/v1/settings/log-output", "If-Match: " + *etag + "\r\n",
                    R"({"loginLogout":false,"searchRequests":true,"fileTransfers":true,"adminActions":false})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body.find("adminActions"), std::string::npos) << saved.body;

  // The Elite logs in (a login the settings now hide) and bans a name over
  // OpenNap; the administration bans another.
  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  boss.send(612, "carl spam");
  auto banned = call("POST", "/api/v1/admin/bans", {}, R"({"username":"mallory","reason":"spam"})");
  ASSERT_EQ(banned.status, 201u) << banned.body;

  std::vector<std::string> seen;
  (void)wait_until(
      [&] {
        seen = snapshot_categories();
        return has(seen, "admin:admin.action") && has(seen, "audit:");
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  std::string listed;
  for (const auto& s : seen) listed += s + "\n";
  EXPECT_TRUE(has(seen, "admin:admin.action")) << listed << server_log();
  EXPECT_TRUE(has(seen, "audit:")) << listed;
  EXPECT_FALSE(has(seen, "login:")) << listed;
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
