// The administration HTTPS routes over real HTTP against the fake service:
// the status document on every success, the switch with its not-linked
// refusal, the shared cooldown of check and apply, and the body refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>

#include "admin/access/admin_https_routes.h"
#include "admin/access/auth.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/pellar_link/link_fixture.h"

namespace brellix::admin {
namespace {

using admin::testing::curl_request;
using brellix::testing::FakeReply;

constexpr char kJson[] = "Content-Type: application/json";

class AdminHttpsRoutesTest : public pellar_link::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    admin_https::AdminAccessLink access;
    access.exposure = [] { return std::string("external"); };
    https_ = admin_https::new_admin_https(*database_, link_, std::make_shared<features::AdminCertificateStore>(),
                                          std::make_shared<open_nap_tls::AdminCertificateState>(), access,
                                          std::time(nullptr));
    auto router = std::make_shared<const http::Router>(admin_https_routes(AdminHttpsRouteState{https_, &pool_}));
    http::Handler handler = [router, principal = principal_](http::Request request) {
      if (principal->load()) request.extensions.insert(AuthenticatedAdmin{std::string("alice"), {}});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<admin::testing::ServedHandler>(router, std::move(handler));
  }
  void TearDown() override { served_.reset(); }

  admin::testing::CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                                  std::vector<std::string> headers = {kJson}) {
    return curl_request(served_->port(), method, "/api/v1/admin/admin-https" + path, body, headers);
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<admin_https::AdminHttps> https_;
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(AdminHttpsRoutesTest, TheStatusAndTheSwitch) {
  auto status = call("GET", "");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.headers["content-type"], "application/json");
  EXPECT_EQ(status.body.rfind(R"({"service":")", 0), 0u);
  EXPECT_NE(status.body.find(R"("linked":false,"fqdn":null,"enabled":false,"serving":"off","certificate":null,)"
                             R"("remote":null,"hosts":[],"lastResult":null,"nextCheckAt":null,"applyNotBefore":null,)"
                             R"("quota":{"limit":5,"windowDays":30,"required":0,"recent":0}})"),
            std::string::npos)
      << status.body;

  auto not_linked = call("PUT", "", R"({"enabled":true})");
  EXPECT_EQ(not_linked.status, 409);
  EXPECT_EQ(not_linked.body, R"({"error":"not_linked"})");
  EXPECT_EQ(call("PUT", "", R"({"enabled":"yes"})").status, 422);
  EXPECT_EQ(call("PUT", "", R"({})").status, 422);
  EXPECT_EQ(call("PUT", "", "{", {kJson}).status, 400);
  EXPECT_EQ(call("PUT", "", R"({"enabled":true})", {"Content-Type: text/plain"}).status, 415);
  EXPECT_EQ(call("DELETE", "").status, 405);

  auto off = call("PUT", "", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_NE(off.body.find(R"("enabled":false,"serving":"off")"), std::string::npos);

  // Check and apply share one cooldown; a disabled check spends it too.
  auto disabled = call("POST", "/check");
  EXPECT_EQ(disabled.status, 409);
  EXPECT_EQ(disabled.body, R"({"error":"admin_https_disabled"})");
  auto soon = call("POST", "/apply");
  EXPECT_EQ(soon.status, 429);
  const auto retry = nlohmann::json::parse(soon.body)["retryAfter"].get<int>();
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(soon.body, R"({"error":"admin_https_too_soon","retryAfter":)" + std::to_string(retry) + "}");
  EXPECT_TRUE(soon.headers.find("retry-after") == soon.headers.end());

  principal_->store(false);
  auto refused = call("GET", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_TRUE(refused.body.empty());
}

TEST_F(AdminHttpsRoutesTest, SwitchingOnWithALinkedHostChecksOnceAndAnswersTheStatus) {
  link_with({"a.example.net"});
  service_.script("GET", "/api/v1/hosts",
                  FakeReply{200, R"({"hosts":[{"fqdn":"a.example.net","status":"active","certificate":null}],"limit":5})",
                            {}, {}, false});
  auto on = call("PUT", "", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  const auto document = nlohmann::json::parse(on.body);
  EXPECT_EQ(document["enabled"], true);
  EXPECT_EQ(document["linked"], true);
  EXPECT_EQ(document["fqdn"], "a.example.net");
  EXPECT_EQ(document["serving"], "refused");
  EXPECT_EQ(document["hosts"][0]["remote"]["status"], "not_requested");
  EXPECT_EQ(document["lastResult"]["code"], "not_requested");
  // The switch's own check took the cooldown.
  EXPECT_EQ(call("POST", "/check").status, 429);
}

}  // namespace
}  // namespace brellix::admin
