// The SMTP settings page over loopback HTTP on a real store: the answer
// never carries the password, an empty password keeps the stored one, the
// store's refusal text comes back as the detail, and a save is audited.
// The connection test runs against a scripted SMTP peer on loopback.
#include "admin/settings/settings_smtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "admin/access/auth.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/settings/store/store_fixture.h"
#include "testkit/scripted_smtp.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

class SmtpSettingsRoutes : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    served_ = testing::serve_as_local_admin(smtp_settings_routes(database_, pool_), principal_);
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }
  CurlAnswer get() { return curl_request(served_->port(), "GET", std::string(kSmtpSettingsPath)); }
  CurlAnswer put(const std::string& body) {
    return curl_request(served_->port(), "PUT", std::string(kSmtpSettingsPath), body,
                        {"Content-Type: application/json"});
  }

  CurlAnswer test(const std::string& body) {
    return curl_request(served_->port(), "POST", std::string(kSmtpTestPath), body, {"Content-Type: application/json"});
  }
  static std::string test_body(std::string_view host, std::uint16_t port, std::string_view extra) {
    return R"({"host":")" + std::string(host) + R"(","port":)" + std::to_string(port) +
           R"(,"transportSecurity":"none","authMode":"username/password","username":"mailer")" + std::string(extra) +
           "}";
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(SmtpSettingsRoutes, StoresAndAnswersWithoutThePassword) {
  EXPECT_EQ(get().body,
            R"({"host":"","port":587,"transportSecurity":"STARTTLS","authMode":"username/password","username":"",)"
            R"("passwordConfigured":false,"senderAddress":""})");
  const std::string expected =
      R"({"host":"mail.example","port":465,"transportSecurity":"implicit TLS","authMode":"username/password",)"
      R"("username":"bot","passwordConfigured":true,"senderAddress":"bot@example.org"})";
  auto saved = put(R"({"host":"mail.example","port":465,"transportSecurity":"implicit TLS",)"
                   R"("authMode":"username/password","username":"bot","password":"s3cret!",)"
                   R"("senderAddress":"bot@example.org","extra":true})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, expected);
  EXPECT_EQ(get().body, expected);
  // An empty (or absent) password keeps the stored one.
  EXPECT_EQ(put(R"({"host":"mail.example","port":465,"transportSecurity":"implicit TLS",)"
                R"("authMode":"username/password","username":"bot","senderAddress":"bot@example.org"})")
                .body,
            expected);
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE action = 'admin.smtp.update' AND actor = "
                   "'loopback-admin'"),
            2);
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE details_json LIKE '%s3cret%'"), 0);
}

TEST_F(SmtpSettingsRoutes, Refusals) {
  struct Case {
    std::string body;
    long status;
    std::string answer;  // empty: a body-reader refusal
  };
  const Case cases[] = {
      {R"({"host":"h","port":25,"transportSecurity":"starttls","authMode":"none"})", 400,
       R"({"error":"unsupported_smtp_method"})"},
      {R"({"host":"h","port":25,"transportSecurity":"none","authMode":"login"})", 400,
       R"({"error":"unsupported_smtp_method"})"},
      {R"({"host":"","port":25,"transportSecurity":"none","authMode":"none","senderAddress":"a@b.example"})", 400,
       R"({"detail":"SMTP host is required","error":"invalid_smtp_settings"})"},
      {R"({"host":"h","port":25,"transportSecurity":"none","authMode":"none","password":null})", 422, ""},
      {R"({"host":"h","port":70000,"transportSecurity":"none","authMode":"none"})", 422, ""},
  };
  for (const auto& c : cases) {
    auto answer = put(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(number("SELECT count(*) FROM audit_events"), 0);
  principal_->store(false);
  EXPECT_EQ(get().status, 401);
}

// The test uses the request's values, the stored password only for the
// stored host, and records each try without anything secret.
TEST_F(SmtpSettingsRoutes, ConnectionTestTriesTheRequestsSettings) {
  using brellix::testing::kCredentials;
  using brellix::testing::ScriptedSmtpServer;
  const std::map<std::string, std::string> script = {
      {"EHLO", "250-localhost\n250 AUTH PLAIN"}, {"AUTH", "334 "}, {kCredentials, "235 ok"}};
  ASSERT_EQ(put(test_body("127.0.0.1", 25, R"(,"password":"s3cret!","senderAddress":"bot@example.org")")).status,
            200);
  {
    // Empty password, the stored host: the stored password is offered
    // ("\0mailer\0s3cret!" in base64).
    ScriptedSmtpServer server("220 localhost ESMTP", script);
    auto answer = test(test_body("127.0.0.1", server.port(), ""));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"outcome":5})");
    const auto lines = server.received();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "AG1haWxlcgBzM2NyZXQh"), lines.end());
  }
  {
    // Another host does not get the stored password: with a user name and
    // no password of its own there is nothing to log in with.
    ScriptedSmtpServer server("220 localhost ESMTP", script);
    EXPECT_EQ(test(test_body("localhost", server.port(), "")).body,
              R"({"detail":"mail password is missing","error":"invalid_smtp_settings"})");
    EXPECT_TRUE(server.received().empty());
  }
  {
    // Without authentication it greets another host, and offers nothing.
    ScriptedSmtpServer server("220 localhost ESMTP", script);
    EXPECT_EQ(test(R"({"host":" localhost ","port":)" + std::to_string(server.port()) +
                   R"(,"transportSecurity":"none","authMode":"none","username":"mailer"})")
                  .body,
              R"({"outcome":5})");
    for (const auto& line : server.received()) EXPECT_FALSE(line.starts_with("AUTH")) << line;
  }
  {
    ScriptedSmtpServer server("220 localhost ESMTP",
                              {{"EHLO", "250-localhost\n250 AUTH PLAIN"}, {"AUTH", "334 "}, {kCredentials, "535 no"}});
    EXPECT_EQ(test(test_body("localhost", server.port(), R"(,"password":"wrong")")).body, R"({"outcome":8})");
  }
  EXPECT_EQ(test(test_body("127.0.0.1", brellix::testing::closed_loopback_port(), "")).body, R"({"outcome":7})");

  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE action = 'admin.smtp.test' AND actor = "
                   "'loopback-admin' AND target = 'smtp'"),
            4);
  EXPECT_EQ(text("SELECT group_concat(details_json, ' ') FROM (SELECT details_json FROM audit_events WHERE action = "
                 "'admin.smtp.test' ORDER BY rowid)"),
            R"({"outcome":5} {"outcome":5} {"outcome":8} {"outcome":7})");
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE details_json LIKE '%s3cret%' OR details_json LIKE "
                   "'%wrong%'"),
            0);
  // Nothing of a test is stored.
  EXPECT_EQ(get().body,
            R"({"host":"127.0.0.1","port":25,"transportSecurity":"none","authMode":"username/password",)"
            R"("username":"mailer","passwordConfigured":true,"senderAddress":"bot@example.org"})");
}

// Settings that no mail could go out with are refused before any
// connection is made, as the mail senders refuse them.
TEST_F(SmtpSettingsRoutes, ConnectionTestRefusals) {
  using brellix::testing::ScriptedSmtpServer;
  ScriptedSmtpServer server("220 localhost ESMTP", {{"EHLO", "250-localhost\n250 AUTH PLAIN"}});
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"host":"  ","port":)" + port + R"(,"transportSecurity":"none","authMode":"none"})", "mail host is empty"},
      {R"({"host":"127.0.0.1","port":)" + port +
           R"(,"transportSecurity":"none","authMode":"username/password","username":" ","password":"pw"})",
       "mail user name is empty"},
      {R"({"host":"127.0.0.1","port":)" + port +
           R"(,"transportSecurity":"none","authMode":"username/password","username":"mailer"})",
       "mail password is missing"},
  };
  for (const auto& [body, detail] : cases) {
    auto answer = test(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, R"({"detail":")" + detail + R"(","error":"invalid_smtp_settings"})") << body;
  }
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(test(R"({"host":"h","port":25,"transportSecurity":"tls","authMode":"none"})").body,
            R"({"error":"unsupported_smtp_method"})");
  EXPECT_EQ(test(R"({"host":"h","port":25})").status, 422);
  principal_->store(false);
  EXPECT_EQ(test(test_body("127.0.0.1", 25, "")).status, 401);
  EXPECT_EQ(number("SELECT count(*) FROM audit_events"), 0);
}

}  // namespace
}  // namespace brellix::admin
