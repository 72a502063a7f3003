// The start-up registration page over loopback HTTP, on the desktop's real
// autostart entry in a temporary folder: a PUT registers or removes the
// running program, a GET reports it, each change is audited, and a
// registration that cannot be reached answers 503 without its text.
#include "admin/settings/startup_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "admin/access/auth.h"
#include "platform/desktop.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/settings/store/store_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

constexpr const char* kProgram = "/opt/brellix/brellix-server";

// The platform's entry operations on `entry`, for a fixed program path.
settings::AutostartAccess access_on(std::filesystem::path entry) {
  settings::AutostartAccess access;
  access.read = [entry] { return platform::read_autostart_value(entry); };
  access.register_executable = [entry](const std::string& program) {
    return platform::register_autostart(entry, program);
  };
  access.unregister = [entry] { return platform::unregister_autostart(entry); };
  access.executable_path = [] { return std::expected<std::string, std::string>(kProgram); };
  access.status = [entry](const std::string& program) { return platform::autostart_status(entry, program); };
  return access;
}

class StartupRegistrationRoutes : public settings::testing::StoreTest {
 protected:
  void serve(settings::AutostartAccess access) {
    served_ = testing::serve_as_local_admin(startup_registration_routes(database_, std::move(access), pool_),
                                            principal_);
  }
  void TearDown() override {
    served_.reset();
    StoreTest::TearDown();
  }
  CurlAnswer get() { return curl_request(served_->port(), "GET", std::string(kStartupRegistrationPath)); }
  CurlAnswer put(const std::string& body) {
    return curl_request(served_->port(), "PUT", std::string(kStartupRegistrationPath), body,
                        {"Content-Type: application/json"});
  }

  brellix::testing::TempDir home_;
  std::filesystem::path entry_ = home_.path() / "autostart" / "BrellixServer.desktop";
  runtime::BlockingPool pool_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(StartupRegistrationRoutes, RegistersAndRemovesTheRunningProgram) {
  serve(access_on(entry_));
  EXPECT_EQ(get().body, R"({"enabled":false})");
  auto on = put(R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true})");
  EXPECT_EQ(get().body, R"({"enabled":true})");
  EXPECT_TRUE(platform::autostart_status(entry_, kProgram).value().matches);
  EXPECT_EQ(put(R"({"enabled":false})").body, R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(entry_));
  EXPECT_EQ(put(R"({"enabled":false})").status, 200);  // already removed
  // An entry that starts another copy of the program is not this one's.
  ASSERT_TRUE(platform::register_autostart(entry_, "/old/place/brellix-server"));
  EXPECT_EQ(get().body, R"({"enabled":false})");
  EXPECT_EQ(put(R"({"enabled":true})").body, R"({"enabled":true})");
  EXPECT_EQ(get().body, R"({"enabled":true})");
  EXPECT_TRUE(platform::autostart_status(entry_, kProgram).value().matches);
  EXPECT_EQ(text("SELECT group_concat(details_json, ' ') FROM (SELECT details_json FROM audit_events WHERE action = "
                 "'admin.startup_registration.update' AND actor = 'loopback-admin' AND outcome = 'success' ORDER BY "
                 "rowid)"),
            R"({"enabled":true} {"enabled":false} {"enabled":false} {"enabled":true})");
}

TEST_F(StartupRegistrationRoutes, Refusals) {
  serve(access_on(entry_));
  for (const char* body : {R"({"enabled":"yes"})", R"({})", R"({"enabled":true,"program":"/bin/sh"})"}) {
    EXPECT_EQ(put(body).status, 422) << body;
  }
  EXPECT_FALSE(std::filesystem::exists(entry_));
  principal_->store(false);
  EXPECT_EQ(get().status, 401);
  EXPECT_EQ(put(R"({"enabled":true})").status, 401);
  EXPECT_FALSE(std::filesystem::exists(entry_));
  EXPECT_EQ(number("SELECT count(*) FROM audit_events"), 0);
}

TEST_F(StartupRegistrationRoutes, AnUnreachableRegistrationIs503) {
  // The entry's folder is a file: nothing can be written or read there.
  brellix::testing::write_file(home_.path() / "blocked", "x");
  serve(access_on(home_.path() / "blocked" / "BrellixServer.desktop"));
  auto put_answer = put(R"({"enabled":true})");
  EXPECT_EQ(put_answer.status, 503);
  EXPECT_EQ(put_answer.body, R"({"error":"startup_registration_unavailable"})");
  EXPECT_EQ(number("SELECT count(*) FROM audit_events WHERE action = 'admin.startup_registration.update' AND outcome "
                   "= 'failure'"),
            1);
  served_.reset();
  serve(settings::AutostartAccess{});
  EXPECT_EQ(get().status, 503);
}

}  // namespace
}  // namespace brellix::admin
