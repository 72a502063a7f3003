// The administration access page over loopback HTTP on a real store: the
// ETag rule, the order of its refusals, the stored credential and policy,
// and the derived access handed to the running service.
#include "admin/settings/settings_admin_access.h"

#include <atomic>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "admin/access/auth.h"
#include "admin/errors.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/settings/store/store_fixture.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

class AdminAccessPage : public settings::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto applied = applied_;
    AdminAccessPageParts parts{database_, &pool_,
                               [applied](const settings::EffectiveAdminAccess& access) {
                                 std::lock_guard lock(applied->first);
                                 applied->second.push_back(access);
                               },
                               [usable = https_usable_] { return usable->load(); }};
    auto router = std::make_shared<const http::Router>(admin_access_settings_routes(std::move(parts)));
    http::Handler handler = [router](http::Request request) {
      request.extensions.insert(AuthenticatedAdmin{std::string("root"), {}});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<testing::ServedHandler>(router, std::move(handler));
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }
  CurlAnswer get() { return curl_request(served_->port(), "GET", std::string(kAdminAccessSettingsPath)); }
  CurlAnswer put(const std::string& body, std::optional<std::string> if_match) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (if_match) headers.push_back("If-Match: " + *if_match);
    return curl_request(served_->port(), "PUT", std::string(kAdminAccessSettingsPath), body, headers);
  }
  std::string etag() { return get().headers["etag"]; }
  static std::string body(std::string_view exposure, bool enabled, std::string_view name, std::string_view password) {
    return nlohmann::json{{"exposure", std::string(exposure)},
                          {"passwordEnabled", enabled},
                          {"username", std::string(name)},
                          {"password", std::string(password)}}
        .dump();
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<std::atomic<bool>> https_usable_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::pair<std::mutex, std::vector<settings::EffectiveAdminAccess>>> applied_ =
      std::make_shared<std::pair<std::mutex, std::vector<settings::EffectiveAdminAccess>>>();
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(AdminAccessPage, StoresTheLoginAndHandsTheAccessOver) {
  auto first = get();
  EXPECT_EQ(first.body, R"({"exposure":"loopback","passwordConfigured":false,"restartRequired":false,"httpsUsable":false})");
  EXPECT_EQ(first.headers["etag"], etag_value(admin_access_fingerprint(
                                       settings::StoredAdminAccessPolicy{false, settings::AdminExposure::Loopback})));

  auto saved = put(body("lan", true, "root", "correct horse"), first.headers["etag"]);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"exposure":"lan","passwordConfigured":true,"restartRequired":false,"httpsUsable":false})");
  EXPECT_EQ(saved.headers["etag"], etag());
  EXPECT_NE(saved.headers["etag"], first.headers["etag"]);
  // Whether other computers can be served says the certificate, not the
  // stored policy: the page warns while it is not usable.
  https_usable_->store(true);
  EXPECT_NE(get().body.find(R"("httpsUsable":true)"), std::string::npos);
  https_usable_->store(false);
  {
    std::lock_guard lock(applied_->first);
    ASSERT_EQ(applied_->second.size(), 1u);
    EXPECT_TRUE(applied_->second[0].password_required);
    EXPECT_EQ(applied_->second[0].effective_exposure, settings::AdminExposure::Lan);
  }
  auto login = settings::verify_admin_login(database_, "root", "correct horse");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->has_value());
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE action = 'admin.access.update'"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE details_json LIKE '%horse%'"), 0);

  // Both fields empty keep the stored login.
  ASSERT_EQ(put(body("external", true, "", ""), etag()).status, 200);
  EXPECT_TRUE(settings::verify_admin_login(database_, "root", "correct horse")->has_value());
  // The same name without a password keeps it too; another name needs one.
  EXPECT_EQ(put(body("external", true, "root", ""), etag()).status, 200);
  EXPECT_EQ(put(body("external", true, "other", ""), etag()).body, R"({"error":"admin_password_required"})");
}

TEST_F(AdminAccessPage, RefusalsInTheirOrder) {
  const std::string current = etag();
  EXPECT_EQ(put(body("LAN", true, "root", "pw"), std::nullopt).status, 422);  // the words are case-sensitive
  EXPECT_EQ(put(R"({"exposure":"lan","passwordEnabled":false,"username":""})", current).status, 422);
  EXPECT_EQ(put(body("lan", true, "root", "pw"), std::nullopt).body, R"({"error":"if_match_required"})");
  EXPECT_EQ(put(body("lan", true, "root", "pw"), "\"1\"").body, R"({"error":"revision_conflict"})");
  struct Case {
    std::string body;
    std::string_view error;
  };
  const Case cases[] = {
      {body("lan", true, "ro\x01ot", "pw"), "admin_username_invalid"},
      {body("lan", true, "has space", "pw"), "admin_username_invalid"},
      {body("lan", true, "root", "p\tw"), "admin_password_invalid"},
      {body("lan", true, "root", std::string(1025, 'p')), "admin_password_invalid"},
      {body("lan", true, "", "pw"), "admin_username_required"},
      {body("loopback", true, "root", ""), "admin_password_required"},
      {body("lan", false, "", ""), "external_admin_password_required"},
      {body("external", false, "root", "pw"), "external_admin_password_required"},
  };
  for (const auto& c : cases) {
    auto answer = put(c.body, current);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, "{\"error\":\"" + std::string(c.error) + "\"}") << c.body;
  }
  EXPECT_EQ(put(body("loopback", true, "root", std::string(1024, 'p')), current).status, 200);
  std::lock_guard lock(applied_->first);
  EXPECT_EQ(applied_->second.size(), 1u);
}

// The administrator password rule by character class: C0, DEL and C1
// controls are refused, other non-ASCII characters are taken, and what is
// taken verifies afterwards.
TEST_F(AdminAccessPage, PasswordCharactersByClass) {
  struct Case {
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"ab\x01" "cd", false},     // C0
      {"ab\x1f" "cd", false},     // C0, the last
      {"ab\x7f" "cd", false},     // DEL
      {"ab\u0080cd", false},      // C1, the first
      {"ab\u0085cd", false},      // C1, next line
      {"ab\u009fcd", false},      // C1, the last
      {"ab\u00a0cd", true},       // no-break space, past C1
      {"p\u00e4ssw\u00f6rt", true},
      {"\u5bc6\u7801\u5bc6\u7801", true},
      {"key \U0001f511", true},
  };
  for (const auto& c : cases) {
    auto answer = put(body("loopback", true, "root", c.password), etag());
    if (c.accepted) {
      EXPECT_EQ(answer.status, 200) << c.password << answer.body;
      auto login = settings::verify_admin_login(database_, "root", c.password);
      ASSERT_TRUE(login);
      EXPECT_TRUE(login->has_value()) << c.password;
    } else {
      EXPECT_EQ(answer.status, 400) << c.password;
      EXPECT_EQ(answer.body, R"({"error":"admin_password_invalid"})") << c.password;
    }
  }
}

}  // namespace
}  // namespace brellix::admin
