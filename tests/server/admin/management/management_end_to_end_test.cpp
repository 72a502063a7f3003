// The management routes of the built program on a fresh data root, as the
// password-less local administrator: the first accounts (an Elite with a
// password, a User with a generated one), a third account registered by the
// Elite over OpenNap, the online list, a ban that refuses the next login, a
// disconnect action; then, after a restart with an operator credential, what
// the restart kept, read and changed in a logged-in session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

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

// An account's id in the path, in each of its usual text forms and as a
// browser escapes it ("{" and "}" travel as %7B and %7D): every account
// route, the recovery-address and reissue routes too, reads the same account; a broken escape or a text that is no id is
// refused as the route refuses an unreadable id.
TEST_F(ServeManagementTest, AccountRoutesReadTheIdOfThePathInEveryUsualFormAndEscaped) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  const Json listed = Json::parse(call("GET", "/api/v1/admin/users/registered?filter=boss").body);
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  const std::string id = listed["rows"][0]["id"];
  const std::int64_t balance = listed["rows"][0]["pointBalance"];
  std::string simple = id;
  std::erase(simple, '-');
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string escaped_hyphen = id;
  escaped_hyphen.replace(8, 1, "%2D");

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // a part of the body
  };
  const std::vector<Case> cases{
      {"GET", "/api/v1/admin/users/%7B" + id + "%7D/points", "", 200, R"("userId":"{)" + id + R"(}")"},
      {"GET", "/api/v1/admin/users/" + escaped_hyphen + "/points", "", 200, R"("userId":")" + id + "\""},
      {"POST", "/api/v1/admin/users/%7B" + upper + "%7D/points/adjustments", R"({"delta":5,"reason":"r"})", 200,
       R"("outcome":"applied")"},
      {"GET", "/api/v1/admin/users/%ZZ/points", "", 400, R"({"error":"invalid_user_id"})"},
      {"PUT", "/api/v1/admin/users/%7B" + id + "%7D/password", R"({"password":"bosspass2"})", 200,
       R"({"result":"ok"})"},
      {"PUT", "/api/v1/admin/users/" + id + "%/password", R"({"password":"bosspass3"})", 400,
       R"({"error":"invalid_user_id"})"},
      {"PUT", "/api/v1/admin/users/registered/" + simple + "/level", R"({"level":3})", 200, R"({"ok":true})"},
      {"PUT", "/api/v1/admin/users/registered/urn:uuid:" + id + "/friend", "", 200, R"({"isFriend":true})"},
      {"DELETE", "/api/v1/admin/users/registered/%7B" + upper + "%7D/friend", "", 200, R"({"isFriend":false})"},
      {"PUT", "/api/v1/admin/users/registered/%7Bboss%7D/level", R"({"level":3})", 400, "Cannot parse `id`"},
      {"PUT", "/api/v1/admin/users/%7B" + id + "%7D/recovery-email", R"({"address":"boss@example.org"})", 200,
       R"({"address":"boss@example.org"})"},
      {"GET", "/api/v1/admin/users/urn%3Auuid%3A" + upper + "/recovery-email", "", 200,
       R"({"address":"boss@example.org"})"},
      {"GET", "/api/v1/admin/users/%ZZ/recovery-email", "", 400, R"({"error":"invalid_user_id"})"},
      {"DELETE", "/api/v1/admin/users/" + escaped_hyphen + "/recovery-email", "", 200, R"({"address":null})"},
      {"POST", "/api/v1/admin/users/%7B" + id + "%7D/password-reissue", "", 409, R"({"result":"no_address"})"},
      {"POST", "/api/v1/admin/users/" + id + "%/password-reissue", "", 400, R"({"error":"invalid_user_id"})"},
  };
  for (const auto& item : cases) {
    const auto answer = call(item.method, item.path, item.body);
    EXPECT_EQ(answer.status, item.status) << item.method << " " << item.path << ": " << answer.body;
    EXPECT_NE(answer.body.find(item.answer), std::string::npos) << item.method << " " << item.path << ": " << answer.body;
  }
  // The changes reached the one account.
  const Json after = Json::parse(call("GET", "/api/v1/admin/users/registered?filter=boss").body);
  EXPECT_EQ(after["rows"][0]["level"], 3) << after.dump();
  EXPECT_EQ(after["rows"][0]["pointBalance"], balance + 5) << after.dump();
  ServeClient boss(port_);
  EXPECT_TRUE(logged_in(boss, "boss bosspass2 6699 \"test-client 1.0\" 3"));
  stop_server(server);
}

// A registered channel's topic and the lines of its message of the day
// must fit their frames: a text too long for any frame is refused with its
// size like one over the configured limit, and nothing is stored.
TEST_F(ServeManagementTest, ChannelTextsTooLongForAnyFrameAreRefusedWithTheirSize) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  auto channel = [](std::string_view name, std::size_t topic_bytes) {
    return R"({"name":")" + std::string(name) + R"(","topic":")" + std::string(topic_bytes, 'a') +
           R"(","private":false,"minLevel":"user"})";
  };
  // The payload is the name, one space and the topic.
  const std::uint64_t limit = Json::parse(call("GET", "/api/v1/admin/channels").body)["rows"][0]["payloadLimit"];
  const std::size_t over_the_wire = 70000;
  for (const auto topic : {static_cast<std::size_t>(limit) - 4, over_the_wire}) {
    const auto refused = call("POST", "/api/v1/admin/channels/registered", channel("#big", topic));
    EXPECT_EQ(refused.status, 400u) << topic << ": " << refused.body;
    EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "payload_too_large"}, {"size", topic + 5}, {"limit", limit}}))
        << topic;
  }
  EXPECT_EQ(call("GET", "/api/v1/admin/channels").body.find("#big"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/v1/admin/channels/registered", channel("#big", limit - 5)).status, 201u);

  // The same for a message of the day: its longest line, sent as the
  // "Server" emote in the channel, is what must fit, whatever the others do.
  auto motd = [](std::size_t line_bytes) {
    return R"({"motd":"short\n;)" + std::string(1000, 'c') + R"(\n)" + std::string(line_bytes, 'm') + R"("})";
  };

  // "#big Server " and the two quotes around the line.
  const std::size_t framing = 14;
  for (const std::size_t line : {static_cast<std::size_t>(limit) - framing + 1, std::size_t{66000}}) {
    const auto refused = call("PUT", "/api/v1/admin/channels/%23big/motd", motd(line));
    ASSERT_EQ(refused.status, 400u) << line << ": " << refused.body.substr(0, 200);
    EXPECT_EQ(Json::parse(refused.body),
              (Json{{"error", "payload_too_large"}, {"size", line + framing}, {"limit", limit}}))
        << line;
  }
  EXPECT_EQ(call("PUT", "/api/v1/admin/channels/%23big/motd", motd(limit - framing)).status, 200u);
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing
