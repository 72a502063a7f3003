// The SMTP settings page over loopback HTTP on a real store: the answer
// never carries the password, an empty password keeps the stored one, the
// store's refusal text comes back as the detail, and a save is audited.
#include "admin/settings_smtp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "admin/auth.h"
#include "admin_http_support.h"
#include "curl_client.h"
#include "server/settings/store/store_fixture.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

class SmtpSettingsRoutes : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto router = std::make_shared<const http::Router>(smtp_settings_routes(database_, pool_));
    auto principal = principal_;
    http::Handler handler = [router, principal](http::Request request) {
      if (principal->load()) request.extensions.insert(AuthenticatedAdmin{});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<testing::ServedHandler>(router, std::move(handler));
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

}  // namespace
}  // namespace brellix::admin
