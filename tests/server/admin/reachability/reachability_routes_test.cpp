// The reachability routes over loopback HTTP: the update notice, the
// external address, the server-name check (and its refusal when the
// settings cannot be read), a UPnP run against a gateway in memory, and the
// port verification with its request document.
#include "admin/reachability/reachability_routes.h"

#include <gtest/gtest.h>

#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/reachability/reachability_fixtures.h"
#include "server/upnp/scripted_gateway.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>> resolve_to_documentation(std::string) {
  co_return std::vector<settings::IpAddress>{*settings::parse_ip_address("203.0.113.5"),
                                             *settings::parse_ip_address("198.18.0.1")};
}

class ReachabilityRoutes : public ::testing::Test {
 protected:
  ReachabilityRoutes() {
    gateway_->offer("http://127.0.0.1:5000/d.xml", "/ctl");
    gateway_->answer = [](std::string_view action, std::string_view) -> std::optional<upnp::SoapReply> {
      if (action == "GetExternalIPAddress") return upnp::soap_external("192.168.0.10");
      return upnp::soap_ok();
    };
  }

  void serve(const persistence::MainDatabase& database) {
    ReachabilityRouteParts parts{
        .database = database,
        .pool = pool_,
        .notice = notice_,
        .external = external_,
        .ipv6 = ipv6_,
        .name_check = std::make_shared<reachability::ServerNameCheckService>(database, external_, ipv6_,
                                                                             resolve_to_documentation, &pool_),
        .link = reachability::new_pellar_link_handle(std::make_shared<reachability::OfflineTransport>()),
        .link_offline = true,
        .upnp = gateway_,
    };
    served_ = testing::serve_as_local_admin(reachability_routes(std::move(parts)), principal_);
  }
  CurlAnswer get(const std::string& path) { return curl_request(served_->port(), "GET", path); }
  CurlAnswer post(const std::string& path, const std::string& body) {
    return curl_request(served_->port(), "POST", path, body, {"Content-Type: application/json"});
  }

  reachability::SettingsDatabase settings_;
  runtime::BlockingPool pool_;
  std::shared_ptr<reachability::ReleaseNoticeCell> notice_ = std::make_shared<reachability::ReleaseNoticeCell>();
  std::shared_ptr<reachability::DetectedExternalAddress> external_ =
      std::make_shared<reachability::DetectedExternalAddress>();
  std::shared_ptr<reachability::LocalIpv6> ipv6_ =
      std::make_shared<reachability::LocalIpv6>(std::make_shared<reachability::NoAdapters>());
  std::shared_ptr<upnp::ScriptedGateway> gateway_ = std::make_shared<upnp::ScriptedGateway>();
  std::shared_ptr<std::atomic<bool>> principal_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(ReachabilityRoutes, TheUpdateNoticeIsItsTextsAsJsonStrings) {
  serve(settings_.database());
  EXPECT_EQ(get("/api/v1/admin/update-notice").body, R"({"update":null})");
  notice_->store(reachability::ReleaseNotice{"1.2.0", "2026-11-01", "https://example.net/<x>", "ab", "a\"b\nc"});
  const auto answer = get("/api/v1/admin/update-notice");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"update":{"version":"1.2.0","released":"2026-11-01","url":"https://example.net/<x>",)"
                         R"("sha256":"ab","notes":"a\"b\nc"}})");
}

TEST_F(ReachabilityRoutes, TheExternalAddressShowsTheRecordAndTheIpv6Standing) {
  serve(settings_.database());
  EXPECT_EQ(get("/api/v1/admin/external-address").body,
            R"({"address":null,"source":null,"lookup":"not_yet","upnpAddress":null,)"
            R"("ipv6":{"state":null,"address":null,"external":"unknown","externalAddress":null}})");
  external_->adopt_service_address(*reachability::parse_ipv4("198.51.99.1"), "ip-lookup");
  EXPECT_FALSE(external_->adopt_gateway_report(*reachability::parse_ipv4("100.128.0.1")));
  (void)ipv6_->swap_local({reachability::LocalIpv6State::Kind::NotListening, {}});
  EXPECT_EQ(get("/api/v1/admin/external-address").body,
            R"({"address":"198.51.99.1","source":"pellar","lookup":"succeeded","upnpAddress":"100.128.0.1",)"
            R"("ipv6":{"state":"not_listening","address":null,"external":"unknown","externalAddress":null}})");
}

TEST_F(ReachabilityRoutes, TheServerNameCheckAnswersBothFamiliesOrIsUnavailable) {
  serve(settings_.database());
  external_->adopt_service_address(*reachability::parse_ipv4("198.18.0.1"), "ip-lookup");
  ::testing::internal::CaptureStderr();
  const auto answer = get("/api/v1/admin/server-name-check");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"host":"brellix.example","ipv4":{"verdict":"match","resolved":["203.0.113.5",)"
                         R"("198.18.0.1"],"external":"198.18.0.1"},"ipv6":null})");

  brellix::testing::TempDir empty;
  auto opened = persistence::open_and_migrate_main_database(empty.path() / "main.sqlite");
  ASSERT_TRUE(opened);
  serve(*opened);
  const auto refused = get("/api/v1/admin/server-name-check");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"server_name_check_unavailable"})");
}

TEST_F(ReachabilityRoutes, AUpnpRunMapsTheListenerPortsAndChecksThem) {
  settings_.change([](settings::OpenNapSettings& s) {
    s.endpoints = {{*settings::parse_ip_address("0.0.0.0"), 6699}, {*settings::parse_ip_address("::"), 6699},
                   {*settings::parse_ip_address("0.0.0.0"), 8888}};
  });
  serve(settings_.database());
  const auto answer = post("/api/v1/admin/settings/upnp/run", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"results":[{"port":6699,"outcome":"mapped_behind_nat","address":"192.168.0.10","reachability":"probe_failed"},)"
            R"({"port":8888,"outcome":"mapped_behind_nat","address":"192.168.0.10","reachability":"probe_failed"}]})");
  EXPECT_EQ(gateway_->count("post AddPortMapping"), 2u);
}

TEST_F(ReachabilityRoutes, ThePortVerificationReadsItsDocumentAndChecksWithinTheWindow) {
  serve(settings_.database());
  struct Case {
    std::string_view body;
    long status;
    std::string_view answer;
  };
  const Case cases[] = {
      {"{}", 200, R"({"service":"offline","results":[]})"},
      {"[]", 200, R"({"service":"offline","results":[]})"},
      {R"({"ports":[6699,6699,0,8888]})", 200,
       R"({"service":"offline","results":[{"port":6699,"result":"probe_failed"},{"port":8888,"result":"probe_failed"}]})"},
  };
  for (const auto& c : cases) {
    const auto answer = post("/api/v1/admin/port-verification", std::string(c.body));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  const auto too_large = post("/api/v1/admin/port-verification", R"({"ports":[70000]})");
  EXPECT_EQ(too_large.status, 422);
  EXPECT_NE(too_large.body.find("ports[0]"), std::string::npos) << too_large.body;
  const auto unknown = post("/api/v1/admin/port-verification", R"({"port":[1]})");
  EXPECT_EQ(unknown.status, 422);
}

}  // namespace
}  // namespace brellix::admin
