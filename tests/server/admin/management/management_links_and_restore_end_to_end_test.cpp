// The second half of the management API on the built program, as the
// password-less local administrator: a linked server and link settings
// stored over HTTP, the live operation log showing a client's login, a
// manual backup uploaded back as a restore, and after the restart the
// restored database in use (its account logs in, its link settings and
// linked server show).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;

class ServeManagementLinksAndRestoreTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {},
                              std::string extra = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n" + extra;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, headers, std::move(body));
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(ServeManagementLinksAndRestoreTest, LinkedServersLogStreamAndARestoreByUpload) {
  prepare_data_root();
  const int first = serve_admin(admin_port_, logs_.path() / "first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  EXPECT_EQ(call("GET", "/api/v1/ready").body, R"({"ready":true})");

  auto linked = call("POST", "/api/v1/admin/linked-servers",
                     R"({"hostname":"hub.example","port":8888,"enabled":true,"password":"linkpass"})");
  ASSERT_EQ(linked.status, 201u) << linked.body << server_log();
  // The running supervisor takes the new row at once.
  EXPECT_EQ(Json::parse(linked.body)["restartRequired"], false);
  auto settings = call("PUT", "/api/v1/admin/link-settings",
                       R"({"hubMode":true,"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":true})");
  ASSERT_EQ(settings.status, 200u) << settings.body;
  // A Moderator: hub mode admits no one below.
  auto account = call("POST", "/api/v1/admin/users/registered",
                      R"({"username":"keeper","password":"keeperpass1","level":2})");
  ASSERT_EQ(account.status, 201u) << account.body;

  // The live log shows the login of a client.
  admin::testing::StreamReader stream(
      admin_port_, "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) + "\r\n\r\n");
  ASSERT_TRUE(stream.wait_for("event: log_snapshot")) << stream.seen();
  {
    ServeClient keeper(port_);
    ASSERT_TRUE(logged_in(keeper, "keeper keeperpass1 6699 \"test-client 1.0\" 3"));
    ASSERT_TRUE(stream.wait_for("event: log\n")) << stream.seen();
    EXPECT_TRUE(stream.wait_for("keeper")) << stream.seen();
  }

  // A manual backup, then a change the restore must undo.
  auto backup = call("POST", "/api/v1/admin/backup/run");
  ASSERT_EQ(backup.status, 200u) << backup.body;
  const std::string generation = Json::parse(backup.body)["generations"][0]["fileName"];
  auto undone = call("PUT", "/api/v1/admin/link-settings",
                     R"({"hubMode":false,"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":true})");
  ASSERT_EQ(undone.status, 200u);
  const std::string bytes = read_whole(root_ / "backups" / generation);
  ASSERT_FALSE(bytes.empty());
  auto uploaded = admin::testing::curl_request(admin_port_, "PUT", "/api/v1/admin/restore/file", bytes,
                                               {"Origin: http://127.0.0.1:" + std::to_string(admin_port_)});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body << server_log();
  EXPECT_EQ(uploaded.body, R"({"restartRequired":true,"auditWarning":false})");

  EXPECT_EQ(call("POST", "/stop").status, 204u);
  EXPECT_EQ(wait_exit(first), 0) << server_log();

  const int second = serve_admin(admin_port_, logs_.path() / "second.log");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  EXPECT_FALSE(std::filesystem::exists(root_ / "state" / "pending-restore.sqlite"));
  EXPECT_EQ(Json::parse(call("GET", "/api/v1/admin/link-settings").body)["hubMode"], true) << server_log();
  const Json servers = Json::parse(call("GET", "/api/v1/admin/linked-servers").body);
  ASSERT_EQ(servers["rows"].size(), 1u) << servers.dump();
  EXPECT_EQ(servers["rows"][0]["id"], "[hub.example]:8888");
  EXPECT_EQ(servers["rows"][0]["hasPassword"], true);
  {
    ServeClient keeper(port_);
    EXPECT_TRUE(logged_in(keeper, "keeper keeperpass1 6699 \"test-client 1.0\" 3"));
  }
  EXPECT_EQ(call("POST", "/stop").status, 204u);
  EXPECT_EQ(wait_exit(second), 0) << server_log();
}

}  // namespace
}  // namespace brellix::testing
