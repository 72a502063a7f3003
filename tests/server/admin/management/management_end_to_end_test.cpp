// The management routes of the built program on a fresh data root, as the
// password-less local administrator: the first accounts (an Elite with a
// password, a User with a generated one), a third account registered by the
// Elite over OpenNap, the online list, a ban that refuses the next login, a
// disconnect action; then, after a restart with an operator credential, what
// the restart kept, read and changed in a logged-in session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;

class ServeManagementTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n" + session_;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, headers, std::move(body));
  }
  // The names of the users online.
  std::string online_names() {
    std::string names;
    const Json page = Json::parse(call("GET", "/api/v1/admin/users/online").body);
    for (const auto& row : page["rows"]) {
      names += row["name"].get<std::string>() + " ";
    }
    return names;
  }
  // Polls (a bounded time) until `done` holds; the management changes that
  // arrive over OpenNap land a moment after their frame.
  static bool eventually(const std::function<bool()>& done) {
    return brellix::testing::wait_until(done, std::chrono::seconds(5), std::chrono::milliseconds(50));
  }

  std::uint16_t admin_port_ = free_loopback_port();
  // The logged-in session's header lines (cookie, then CSRF), once there is one.
  std::string session_;
};

TEST_F(ServeManagementTest, FirstAccountsLoginsBanDisconnectAndRestart) {
  prepare_data_root();
  const int first = serve_admin(admin_port_, logs_.path() / "first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  auto elite = call("POST", "/api/v1/admin/users/registered",
                    R"({"username":"chief","password":"chiefpass12","level":4})");
  ASSERT_EQ(elite.status, 201u) << elite.body << server_log();
  EXPECT_EQ(Json::parse(elite.body)["generatedPassword"], nullptr);
  auto plain = call("POST", "/api/v1/admin/users/registered", R"({"username":"plain","level":1})");
  ASSERT_EQ(plain.status, 201u) << plain.body;
  const std::string generated = Json::parse(plain.body)["generatedPassword"];
  EXPECT_EQ(generated.size(), 12u);

  ServeClient chief(port_);
  ASSERT_TRUE(logged_in(chief, "chief chiefpass12 6699 \"test-client 1.0\" 3"));
  chief.send(10200, "third thirdpass12 nomail 1");
  EXPECT_TRUE(eventually([&] {
    return call("GET", "/api/v1/admin/users/registered").body.find("\"username\":\"third\"") != std::string::npos;
  })) << server_log();
  {
    ServeClient user(port_);
    ASSERT_TRUE(logged_in(user, "plain " + generated + " 6699 \"test-client 1.0\" 3"));
    ServeClient third(port_);
    ASSERT_TRUE(logged_in(third, "third thirdpass12 6699 \"test-client 1.0\" 3"));
    const std::string names = online_names();
    for (const char* name : {"chief ", "plain ", "third "}) EXPECT_NE(names.find(name), std::string::npos) << names;

    // The disconnect action closes the User's session.
    auto kicked = call("POST", "/api/v1/admin/users/online/actions", R"({"action":"disconnect","names":["plain"]})");
    EXPECT_EQ(kicked.body, R"({"results":[{"name":"plain","result":"ok"}]})") << kicked.body;
    EXPECT_TRUE(eventually([&] { return online_names().find("plain ") == std::string::npos; })) << online_names();
  }

  // A ban added over HTTP refuses the banned user's next login.
  auto banned = call("POST", "/api/v1/admin/bans", R"({"username":"third","reason":"testing"})");
  EXPECT_EQ(banned.status, 201u) << banned.body;
  {
    ServeClient again(port_);
    again.send(2, "third thirdpass12 6699 \"test-client 1.0\" 3");
    auto answer = again.read_until(is_login_answer);
    ASSERT_FALSE(answer.empty()) << server_log();
    EXPECT_EQ(answer.back().type, 0) << describe(answer);
  }

  EXPECT_EQ(call("POST", "/stop").status, 204u);
  EXPECT_EQ(wait_exit(first), 0) << server_log();

  // After a restart the accounts and the ban are kept. The operator now
  // logs in: the routes take the session's cookie, and a change its CSRF
  // header too.
  ASSERT_NO_FATAL_FAILURE(store_operator_credential(settings::AdminExposure::Loopback));
  const int second = serve_admin(admin_port_, logs_.path() / "second.log");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  EXPECT_EQ(call("GET", "/api/v1/admin/users/registered").status, 401u);
  auto login = call("POST", "/api/v1/auth/login", R"({"username":"operator","password":"operator-pass"})");
  ASSERT_EQ(login.status, 200u) << login.body << server_log();
  const auto set_cookie = login.header("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  session_ = "Cookie: " + set_cookie->substr(0, set_cookie->find(';')) + "\r\n";
  const auto at = login.body.find("\"csrfToken\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string csrf = "x-brellix-csrf: " + login.body.substr(at + 13, 64) + "\r\n";

  // The three, and the data root's own first account.
  EXPECT_EQ(Json::parse(call("GET", "/api/v1/admin/users/registered").body)["totalCount"], 4);
  EXPECT_EQ(Json::parse(call("GET", "/api/v1/admin/bans").body)["totalCount"], 1);
  const std::string channel = R"({"name":"lobby","topic":"hello","private":false,"minLevel":"user"})";
  EXPECT_EQ(call("POST", "/api/v1/admin/channels/registered", channel).status, 403u);
  session_ += csrf;
  auto made = call("POST", "/api/v1/admin/channels/registered", channel);
  EXPECT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(made.body, R"({"channel":"lobby"})");
  ServeClient user(port_);
  EXPECT_TRUE(logged_in(user, "plain " + generated + " 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(call("POST", "/stop").status, 204u);
  EXPECT_EQ(wait_exit(second), 0) << server_log();
}

}  // namespace
}  // namespace brellix::testing
