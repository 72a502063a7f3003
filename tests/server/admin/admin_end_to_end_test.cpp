// The administration service of the built program on a fresh data root:
// the page shell, the password-less local administrator, the shutdown route,
// then, with a credential and lan exposure stored, the refusal line, a
// login, a backup with cookie and CSRF header, and a logout.
#include <gtest/gtest.h>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

class ServeAdminTest : public ServeFixture {
 protected:
  int start(std::string_view log_name) { return serve_admin(admin_port_, logs_.path() / std::string(log_name)); }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n"; }

  std::uint16_t admin_port_ = free_loopback_port();
};

TEST_F(ServeAdminTest, FreshLocalOperatorThenLoginBackupAndLogout) {
  prepare_data_root();
  const int first = start("first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();

  auto page = ask(admin_port_, "GET", "/");
  EXPECT_EQ(page.status, 200u) << server_log();
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "frame-ancestors 'none'");
  EXPECT_NE(page.body.find("/assets/index.237ef16f52591c99.js"), std::string::npos);

  auto session = ask(admin_port_, "GET", "/api/v1/auth/session");
  EXPECT_NE(session.body.find(R"("authenticated":true,"bypass":true)"), std::string::npos) << session.body;

  EXPECT_EQ(ask(admin_port_, "POST", "/stop").status, 403u);
  EXPECT_EQ(ask(admin_port_, "POST", "/stop", origin()).status, 204u);
  EXPECT_EQ(wait_exit(first), 0) << server_log();

  // A credential and lan exposure, stored through the settings store.
  ASSERT_NO_FATAL_FAILURE(store_operator_credential(settings::AdminExposure::Lan));
  const int second = start("second.log");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(connects(admin_port_)) << server_log();
  // The port listens before the service is assembled: wait for the line.
  const std::string_view refused = "BRELLIX_ADMIN_REMOTE_REFUSED exposure=lan reason=https-not-usable\n";
  (void)wait_until([&] { return server_log().find(refused) != std::string::npos; }, std::chrono::seconds(15),
                   std::chrono::milliseconds(50));
  EXPECT_NE(server_log().find(refused), std::string::npos) << server_log();
  EXPECT_EQ(ask(admin_port_, "GET", "/api/v1/status/zozi-diz-listeners").status, 401u);

  admin::testing::Answer login;
  const auto operator_headers = admin::testing::log_in_operator(
      admin_port_, origin(), R"({"username":"operator","password":"operator-pass"})", login);
  ASSERT_TRUE(operator_headers) << login.status << " " << login.body << server_log();
  const std::string& cookie = operator_headers->cookie;
  const std::string& csrf = operator_headers->csrf;

  EXPECT_EQ(ask(admin_port_, "POST", "/api/v1/admin/backup/run", cookie + origin()).status, 403u);
  auto backup = ask(admin_port_, "POST", "/api/v1/admin/backup/run", cookie + origin() + csrf);
  EXPECT_EQ(backup.status, 200u) << backup.body;
  EXPECT_NE(backup.body.find("\"generations\":[{"), std::string::npos) << backup.body;

  EXPECT_EQ(ask(admin_port_, "POST", "/api/v1/auth/logout", cookie + origin() + csrf).status, 204u);
  EXPECT_EQ(ask(admin_port_, "GET", "/api/v1/status/zozi-diz-listeners", cookie).status, 401u);

  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit(second), 0) << server_log();
}

}  // namespace
}  // namespace brellix::testing
