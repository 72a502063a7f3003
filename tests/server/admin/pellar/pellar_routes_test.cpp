// The dynamic-DNS routes over real HTTP (libcurl on loopback) against the
// fake service: every route with its answers and failures, both written
// forms of the status, and the tie that makes the primary host the server
// name, under revision conflicts too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "admin/access/auth.h"
#include "admin/pellar/responses.h"
#include "admin/pellar/routes.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/pellar_link/link_fixture.h"
#include "settings/store/settings_setters.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace brellix::admin {
namespace {

using admin::testing::curl_request;
using brellix::testing::FakeReply;
using pellar_link::PellarLinkError;
using pellar_link::PellarLinkErrorKind;

constexpr char kJson[] = "Content-Type: application/json";

FakeReply reply(std::uint16_t status, std::string body) { return FakeReply{status, std::move(body), {}, {}, false}; }

// Who the requests come as: nobody, the password-less local administrator,
// or a logged-in administrator named "alice".
enum class Caller : std::uint8_t { Nobody, Local, Alice };

class PellarRoutesTest : public pellar_link::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto record = settings::load_or_bootstrap_settings_snapshot(*database_, "server.example");
    ASSERT_TRUE(record);
    control_ = std::make_shared<settings::OpenNapSettingsControl>(*record);
    serve();
  }
  void TearDown() override { served_.reset(); }

  void serve() {
    served_.reset();
    auto router = std::make_shared<const http::Router>(
        pellar_admin_routes(PellarRouteState{link_, ServerNameTie{control_, *database_}, &pool_}));
    http::Handler handler = [router, caller = caller_](http::Request request) {
      if (caller->load() == Caller::Local) request.extensions.insert(AuthenticatedAdmin{});
      if (caller->load() == Caller::Alice) request.extensions.insert(AuthenticatedAdmin{std::string("alice"), {}});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<admin::testing::ServedHandler>(router, std::move(handler));
  }

  admin::testing::CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = {},
                                  std::vector<std::string> headers = {kJson}) {
    return curl_request(served_->port(), method, "/api/v1/admin/pellar" + path, body, headers);
  }

  settings::OpenNapSettingsRecord settings_record() {
    auto record = settings::load_settings_snapshot(*database_);
    EXPECT_TRUE(record);
    return record.value_or(settings::OpenNapSettingsRecord{});
  }
  std::string updated_by() {
    auto connection = persistence::open_main_database(*database_);
    auto statement = connection->prepare("SELECT updated_by FROM app_settings WHERE section = 'open_nap_runtime'");
    EXPECT_TRUE(statement);
    auto row = statement->step();
    if (!row || !*row) return {};
    return statement->column_text(0).value_or(std::string());
  }

  runtime::BlockingPool pool_;
  std::shared_ptr<settings::OpenNapSettingsControl> control_;
  std::shared_ptr<std::atomic<Caller>> caller_ = std::make_shared<std::atomic<Caller>>(Caller::Local);
  std::unique_ptr<admin::testing::ServedHandler> served_;
};

TEST_F(PellarRoutesTest, TheStatusIsWrittenDirectlyAndTheFailuresOfEveryRouteAreAnswered) {
  auto status = call("GET", "");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.headers["content-type"], "application/json");
  const auto document = nlohmann::ordered_json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "account", "fqdn", "primary", "hosts", "maxHosts", "lastSuccess",
                                            "lastResult", "halted", "registration", "registrationOutcome", "ipv6"}));
  EXPECT_TRUE(document["account"].is_null());
  EXPECT_TRUE(document["hosts"].is_array() && document["hosts"].empty());
  EXPECT_EQ(document["maxHosts"], 20);
  std::vector<std::string> ipv6_keys;
  for (const auto& [key, value] : document["ipv6"].items()) ipv6_keys.push_back(key);
  EXPECT_EQ(ipv6_keys.front(), "register");
  EXPECT_EQ(ipv6_keys.back(), "lastDelete");
  EXPECT_EQ(ipv6_keys.size(), 13u);

  // Without an account the routes that need one answer not_linked.
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/hosts", "", 409, R"({"error":"not_linked"})"},
      {"POST", "/hosts", R"({"hostname":"a","domain":"example.net"})", 409, R"({"error":"not_linked"})"},
      {"POST", "/update", "", 409, R"({"error":"not_linked"})"},
      {"PUT", "/account", R"({"email":"not-an-address","password":"x"})", 422, R"({"error":"invalid_input"})"},
      // Documents refused before any operation, as plain text.
      {"PUT", "/account", R"({"email":"a@b.c"})", 422, ""},
      {"PUT", "/host", R"({"fqdns":"a.example.net"})", 422, ""},
      {"PUT", "/ipv6", R"({"registerIpv6":"true"})", 422, ""},
      {"POST", "/hosts", R"({"hostname":"a","domain":"b","ttl":1})", 422, ""},
      {"GET", "/availability?name=a", "", 400, ""},
      {"GET", "/availability?name=a&name=b&domain=c", "", 400, ""},
      {"PUT", "/account", "{", 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.path;
    } else {
      EXPECT_EQ(answer.headers["content-type"].rfind("text/plain", 0), 0u) << c.path << " " << answer.body;
    }
  }
  EXPECT_TRUE(call("PUT", "/account", R"({"email":"a@b.c"})").body.find("password") != std::string::npos);
  EXPECT_TRUE(call("GET", "/availability?domain=c").body.find("`name`") != std::string::npos);
  EXPECT_EQ(call("PUT", "/ipv6", R"({"registerIpv6":true})", {"Content-Type: text/plain"}).status, 415);
  // A path answers only its own methods.
  EXPECT_EQ(call("POST", "/account", "{}").status, 405);
  EXPECT_TRUE(service_.requests().empty());

  // Nobody: 401 with an empty body, and nothing happens.
  caller_->store(Caller::Nobody);
  for (const auto& path : {"", "/hosts", "/domains"}) {
    auto refused = call("GET", path);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.body.empty());
  }
}

TEST_F(PellarRoutesTest, ServiceFailuresBecomeTheirStatusAndObject) {
  struct Case {
    PellarLinkError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {PellarLinkError::of(PellarLinkErrorKind::Invalid), 422, R"({"error":"invalid_input"})"},
      {PellarLinkError::of(PellarLinkErrorKind::BadCredentials), 422, R"({"error":"bad_credentials"})"},
      {PellarLinkError{PellarLinkErrorKind::Rejected, "taken", std::nullopt}, 422, R"({"code":"taken","error":"rejected"})"},
      {PellarLinkError{PellarLinkErrorKind::RateLimited, "", std::nullopt}, 429, R"({"error":"rate_limited","retryAfter":null})"},
      {PellarLinkError{PellarLinkErrorKind::RateLimited, "", 30}, 429, R"({"error":"rate_limited","retryAfter":30})"},
      {PellarLinkError{PellarLinkErrorKind::Unavailable, "maintenance", std::nullopt}, 503,
       R"({"code":"maintenance","error":"pellar_unavailable","retryAfter":null})"},
      {PellarLinkError::of(PellarLinkErrorKind::Unreachable), 502, R"({"error":"pellar_unreachable"})"},
      {PellarLinkError::of(PellarLinkErrorKind::Unexpected), 502, R"({"error":"pellar_unexpected"})"},
      {PellarLinkError::of(PellarLinkErrorKind::Storage), 503, R"({"error":"pellar_link_unavailable"})"},
  };
  for (const auto& c : cases) {
    const auto answer = pellar_error_response(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }

  // Over the routes: the service's own failures.
  service_.script("GET", "/api/v1/domains", reply(503, R"({"error":"maintenance"})"));
  auto unavailable = call("GET", "/domains");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"code":"maintenance","error":"pellar_unavailable","retryAfter":null})");
  service_.script("GET", "/api/v1/hostnames/availability", reply(422, R"({"error":"bad_label"})"));
  auto rejected = call("GET", "/availability?name=a&domain=example.net&extra=1");
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body, R"({"code":"bad_label","error":"rejected"})");
  service_.script("GET", "/api/v1/hosts", reply(401, ""));
  auto refused = call("PUT", "/account", R"({"email":"op@example.net","password":"wrong"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"bad_credentials"})");
}

TEST_F(PellarRoutesTest, AnAccountIsLinkedAHostCreatedAndThePrimaryBecomesTheServerName) {
  caller_->store(Caller::Alice);
  service_.script("GET", "/api/v1/hosts",
                  reply(200, R"({"hosts":[{"fqdn":"a.example.net","hostname":"a","ipv4":null,"status":"active",)"
                             R"("updated_at":"2026-12-01T00:00:00Z"}],"limit":5})"));
  auto linked = call("PUT", "/account", R"({"email":"op@example.net","password":"pa ss"})");
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, R"({"hosts":[{"fqdn":"a.example.net","hostname":"a","ipv4":null,"ipv6":null,)"
                         R"("status":"active","updatedAt":"2026-12-01T00:00:00Z"}],"limit":5})");
  EXPECT_EQ(call("GET", "/hosts").body, linked.body);
  const auto revision = settings_record().revision;

  // An empty selection leaves no primary host: no tie, no write.
  auto emptied = call("PUT", "/host", R"({"fqdns":[]})");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_TRUE(nlohmann::json::parse(emptied.body)["primary"].is_null());
  EXPECT_EQ(emptied.body.find("serverNameSaved"), std::string::npos);
  EXPECT_EQ(settings_record().revision, revision);

  // A created host joins the link; as the only one it is the primary.
  service_.script("POST", "/api/v1/hosts", reply(201, R"({"fqdn":"myhost.example.net"})"));
  auto created = call("POST", "/hosts", R"({"hostname":"myhost","domain":"example.net"})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto object = nlohmann::json::parse(created.body);
  EXPECT_EQ(object["hosts"][0]["fqdn"], "myhost.example.net");
  EXPECT_EQ(object["primary"], "myhost.example.net");
  EXPECT_EQ(object["serverNameSaved"], true);
  EXPECT_EQ(settings_record().settings.server_fqdn, "myhost.example.net");
  ASSERT_TRUE(settings::save_settings_snapshot(
      *control_, *database_, settings_record().revision,
      *settings::apply_checked_settings_text(settings_record().settings, "server.example"), "test"));

  auto selected = call("PUT", "/host", R"({"fqdns":["myhost.example.net"]})");
  ASSERT_EQ(selected.status, 200) << selected.body;
  // The object form: keys ascending, `serverNameSaved` among them.
  EXPECT_EQ(selected.body.rfind(R"({"account":{"email":"op@example.net"},)", 0), 0u) << selected.body;
  EXPECT_NE(selected.body.find(R"("registrationOutcome":null,"serverNameSaved":true,"service":)"), std::string::npos);
  EXPECT_EQ(settings_record().settings.server_fqdn, "myhost.example.net");
  EXPECT_EQ(updated_by(), "alice");
  const auto saved_revision = settings_record().revision;

  // The same name again: true without a write.
  auto again = call("PUT", "/host", R"({"fqdns":["myhost.example.net"]})");
  EXPECT_NE(again.body.find(R"("serverNameSaved":true)"), std::string::npos);
  EXPECT_EQ(settings_record().revision, saved_revision);

  // An empty selection reads; the password-less administrator acts as "loopback-admin".
  caller_->store(Caller::Local);
  ASSERT_TRUE(settings::save_settings_snapshot(
      *control_, *database_, saved_revision,
      *settings::apply_checked_settings_text(settings_record().settings, "other.example"), "test"));
  EXPECT_EQ(call("PUT", "/host", R"({"fqdns":["myhost.example.net"]})").status, 200);
  EXPECT_EQ(updated_by(), "loopback-admin");

  // Update now, IPv6 off and on, registration cancel: each answers the status directly.
  serve_ip();
  service_.script("GET", "/nic/update", reply(200, "good 198.51.99.1"));
  auto updated = call("POST", "/update");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body.rfind(R"({"service":)", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(updated.body)["hosts"][0]["lastResult"]["code"], "good");
  auto ipv6_off = call("PUT", "/ipv6", R"({"registerIpv6":false})");
  ASSERT_EQ(ipv6_off.status, 200) << ipv6_off.body;
  EXPECT_EQ(nlohmann::json::parse(ipv6_off.body)["ipv6"]["register"], false);
  EXPECT_EQ(call("DELETE", "/registration").status, 200);

  // Removing the account answers the object form with aaaaMayRemain.
  auto removed = call("DELETE", "/account");
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto removed_object = nlohmann::json::parse(removed.body);
  EXPECT_TRUE(removed_object.contains("aaaaMayRemain"));
  EXPECT_TRUE(removed_object["account"].is_null());
  EXPECT_EQ(removed.body.rfind(R"({"aaaaMayRemain":)", 0), 0u);
}

TEST_F(PellarRoutesTest, DomainsAvailabilityAndRegistrationAnswerTheirDocuments) {
  service_.script("GET", "/api/v1/domains",
                  reply(200, R"({"domains":[{"domain":"example.net"}],)"
                             R"("hostname_rule":{"min":3,"max":30,"pattern":"^[a-z]+$","no_double_hyphen":true}})"));
  EXPECT_EQ(call("GET", "/domains").body,
            R"({"domains":["example.net"],"rule":{"min":3,"max":30,"pattern":"^[a-z]+$","noDoubleHyphen":true}})");
  service_.script("GET", "/api/v1/hostnames/availability", reply(200, R"({"available":true})"));
  EXPECT_EQ(call("GET", "/availability?name=abc&domain=example.net").body, R"({"available":true,"reason":null})");

  service_.script("POST", "/api/v1/registrations",
                  reply(202, R"({"registration_id":"reg-1","poll_token":"tok","expires_at":"2027-01-15T08:00:00Z",)"
                             R"("poll_interval":30})"));
  auto started = call("POST", "/registration", R"({"email":"op@example.net","locale":"en"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto registration = nlohmann::json::parse(started.body)["registration"];
  EXPECT_EQ(registration["email"], "op@example.net");
  EXPECT_EQ(registration["expiresAt"], "2027-01-15T08:00:00Z");
}

TEST_F(PellarRoutesTest, TheTieRetriesRevisionConflictsThreeTimesAndRefusesWhatCp932CannotCarry) {
  const ServerNameTie tie{control_, *database_};
  // Another writer saves between each load and save.
  const auto interfere = [&] {
    auto record = settings_record();
    auto changed = settings::apply_checked_settings_text(record.settings, "writer-" + std::to_string(record.revision));
    ASSERT_TRUE(changed);
    ASSERT_TRUE(settings::save_settings_snapshot(*control_, *database_, record.revision, *changed, "writer"));
  };
  EXPECT_FALSE(save_primary_as_server_name(tie, "host.example.net", "alice", interfere));
  EXPECT_NE(settings_record().settings.server_fqdn, "host.example.net");

  int conflicts = 0;
  EXPECT_TRUE(save_primary_as_server_name(tie, "host.example.net", "alice", [&] {
    if (conflicts++ < 2) interfere();
  }));
  EXPECT_EQ(conflicts, 3);
  EXPECT_EQ(settings_record().settings.server_fqdn, "host.example.net");
  EXPECT_EQ(control_->published_revision(), settings_record().revision);

  const auto revision = settings_record().revision;
  EXPECT_FALSE(save_primary_as_server_name(tie, "\xF0\x9F\x98\x80.example.net", "alice"));
  EXPECT_EQ(settings_record().revision, revision);
  EXPECT_EQ(settings_record().settings.server_fqdn, "host.example.net");
}

}  // namespace
}  // namespace brellix::admin
