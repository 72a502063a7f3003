// Domains, availability, linking an account, the service's host list,
// creating hosts and choosing the primary one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pellar_link/hosts.h"
#include "server/pellar_link/link_fixture.h"

namespace brellix::pellar_link {
namespace {

using testing::FakeReply;

constexpr std::string_view kHostList =
    R"({"hosts":[{"fqdn":"a.example.net","hostname":"a","ipv4":null,"status":"active","extra":[{}]}],"limit":5})";

FakeReply reply(std::uint16_t status, std::string body) { return FakeReply{status, std::move(body), {}, {}, false}; }

class HostsTest : public LinkFixture {};

TEST_F(HostsTest, DomainsAndAvailabilityAreReadAsTheServiceSendsThem) {
  service_.script("GET", "/api/v1/domains",
                  reply(200, R"({"domains":[{"domain":"b.example"},{"domain":"a.example","x":1}],)"
                             R"("hostname_rule":{"min":3,"max":30,"pattern":"^[a-z]+$","no_double_hyphen":true}})"));
  auto domains = fetch_domains(*link_);
  ASSERT_TRUE(domains);
  EXPECT_EQ(domains->domains, (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_EQ(domains->rule.max, 30u);
  EXPECT_TRUE(domains->rule.no_double_hyphen);

  service_.script("GET", "/api/v1/hostnames/availability", reply(200, R"({"available":false,"reason":"taken"})"));
  auto available = check_hostname_availability(*link_, " MyHost ", "Example.NET");
  ASSERT_TRUE(available);
  EXPECT_EQ(*available, (Availability{false, "taken"}));
  EXPECT_EQ(service_.requests_to("/api/v1/hostnames/availability").back().target,
            "/api/v1/hostnames/availability?name=MyHost&domain=Example.NET");

  const std::string label63(63, 'a');
  const std::string domain253 = std::string(126, 'd') + "." + std::string(126, 'e');
  EXPECT_TRUE(check_hostname_availability(*link_, label63, domain253));
  service_.clear_log();
  EXPECT_EQ(check_hostname_availability(*link_, label63 + "a", "example.net").error().kind, PellarLinkErrorKind::Invalid);
  EXPECT_EQ(check_hostname_availability(*link_, "a", domain253 + "e").error().kind, PellarLinkErrorKind::Invalid);
  EXPECT_TRUE(service_.requests().empty());

  service_.script("GET", "/api/v1/domains", reply(200, R"({"domains":[]})"));
  EXPECT_EQ(fetch_domains(*link_).error().kind, PellarLinkErrorKind::Unexpected);
}

TEST_F(HostsTest, LinkingVerifiesTheCredentialsFirst) {
  service_.script("GET", "/api/v1/hosts", reply(401, ""));
  EXPECT_EQ(link_account(*link_, "op@example.net", "wrong").error().kind, PellarLinkErrorKind::BadCredentials);
  EXPECT_FALSE(stored().account);
  EXPECT_EQ(link_account(*link_, "op@example.net", std::string(513, 'p')).error().kind, PellarLinkErrorKind::Invalid);
  EXPECT_EQ(link_account(*link_, "op@example.net", "").error().kind, PellarLinkErrorKind::Invalid);

  service_.script("GET", "/api/v1/hosts", reply(200, std::string(kHostList)));
  auto hosts = link_account(*link_, " op@example.net ", "pa ss ");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->limit, 5u);
  ASSERT_EQ(hosts->hosts.size(), 1u);
  EXPECT_FALSE(hosts->hosts[0].ipv4);
  EXPECT_EQ(service_.requests_to("/api/v1/hosts").back().authorization,
            reachability::basic_authorization_value("op@example.net", "pa ss "));
  auto state = stored();
  ASSERT_TRUE(state.account);
  EXPECT_EQ(state.account->email, "op@example.net");
  EXPECT_EQ(open_account_credentials(*link_, *state.account)->password, "pa ss ");
  EXPECT_TRUE(link_->update_wakeup().pending());
  EXPECT_TRUE(link_->hosts_changed_wakeup().pending());
}

TEST_F(HostsTest, RelinkingTheSameAddressKeepsTheHosts) {
  link_with({"a.example.net", "b.example.net"}, "Op@Example.net");
  StoredLinkState state = stored();
  state.primary = "b.example.net";
  state.registration_outcome = "failed";
  save(state);
  service_.script("GET", "/api/v1/hosts", reply(200, std::string(kHostList)));
  ASSERT_TRUE(link_account(*link_, "op@example.NET", "new-pass"));
  state = stored();
  EXPECT_EQ(state.hosts.size(), 2u);
  EXPECT_EQ(state.primary, "b.example.net");
  EXPECT_FALSE(state.registration_outcome);
  ASSERT_TRUE(link_account(*link_, "other@example.net", "new-pass"));
  EXPECT_TRUE(stored().hosts.empty());
}

TEST_F(HostsTest, RefusedStoredCredentialsHaltTheLinkUntilRelinked) {
  EXPECT_EQ(fetch_remote_hosts(*link_).error().kind, PellarLinkErrorKind::NotLinked);
  link_with({"a.example.net"});
  service_.script("GET", "/api/v1/hosts", reply(401, ""));
  EXPECT_EQ(fetch_remote_hosts(*link_).error().kind, PellarLinkErrorKind::BadCredentials);
  EXPECT_EQ(stored().halted, "badauth");
  service_.script("GET", "/api/v1/hosts", reply(200, std::string(kHostList)));
  ASSERT_TRUE(link_account(*link_, "op@example.net", "s3cret-pass"));
  EXPECT_FALSE(stored().halted);
  service_.script("GET", "/api/v1/hosts", reply(200, R"({"hosts":[{"fqdn":"x"}],"limit":5})"));
  EXPECT_EQ(fetch_remote_hosts(*link_).error().kind, PellarLinkErrorKind::Unexpected);
}

TEST_F(HostsTest, CreatingAHostAddsItToTheLink) {
  EXPECT_EQ(create_remote_host(*link_, "a", "example.net", kNow).error().kind, PellarLinkErrorKind::NotLinked);
  link_with({"old.example.net"});
  service_.script("POST", "/api/v1/hosts", reply(201, R"({"fqdn":"MyHost.Example.NET."})"));
  auto created = create_remote_host(*link_, " MyHost ", "Example.NET", kNow);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, "myhost.example.net");
  const auto sent = service_.requests_to("/api/v1/hosts").back();
  EXPECT_EQ(sent.body, R"({"domain":"example.net","hostname":"myhost"})");
  EXPECT_EQ(sent.authorization, reachability::basic_authorization_value("op@example.net", "s3cret-pass"));
  auto state = stored();
  ASSERT_EQ(state.hosts.size(), 2u);
  EXPECT_EQ(state.hosts[1].fqdn, "myhost.example.net");
  EXPECT_EQ(state.primary, "old.example.net");

  // The same name again leaves the list as it is.
  ASSERT_TRUE(create_remote_host(*link_, "myhost", "example.net", kNow));
  EXPECT_EQ(stored().hosts.size(), 2u);

  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("h" + std::to_string(i) + ".example.net");
  link_with(twenty);
  service_.clear_log();
  EXPECT_EQ(create_remote_host(*link_, "more", "example.net", kNow).error().kind, PellarLinkErrorKind::Invalid);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HostsTest, ThePrimaryIsOneOfTheHosts) {
  EXPECT_EQ(select_primary_host(*link_, "a.example.net").error().kind, PellarLinkErrorKind::NotLinked);
  link_with({"a.example.net", "b.example.net"});
  EXPECT_EQ(select_primary_host(*link_, "c.example.net").error().kind, PellarLinkErrorKind::Invalid);
  ASSERT_TRUE(select_primary_host(*link_, " B.Example.NET. "));
  EXPECT_EQ(stored().primary, "b.example.net");
  (void)link_->hosts_changed_wakeup().source().try_take();
  ASSERT_TRUE(select_primary_host(*link_, "b.example.net"));  // unchanged, still announced
  EXPECT_TRUE(link_->hosts_changed_wakeup().pending());
}

TEST(LinkErrors, FailedRepliesClassify) {
  using reachability::ServiceReply;
  struct Case {
    std::optional<ServiceReply> reply;
    PellarLinkError expected;
  };
  const Case cases[] = {
      {std::nullopt, PellarLinkError::of(PellarLinkErrorKind::Unreachable)},
      {ServiceReply{409, std::nullopt, R"({"error":"taken","more":1})"}, {PellarLinkErrorKind::Rejected, "taken", {}}},
      {ServiceReply{422, std::nullopt, R"({"error":")" + std::string(41, 'a') + R"("})"},
       {PellarLinkErrorKind::Rejected, "bad_request", {}}},
      {ServiceReply{401, std::nullopt, R"({"error":"whatever"})"}, PellarLinkError::of(PellarLinkErrorKind::BadCredentials)},
      {ServiceReply{429, std::nullopt, ""}, {PellarLinkErrorKind::RateLimited, "", std::nullopt}},
      {ServiceReply{429, 7, ""}, {PellarLinkErrorKind::RateLimited, "", 7}},
      {ServiceReply{503, 9, R"({"error":"down_for_upgrade"})"}, {PellarLinkErrorKind::Unavailable, "down_for_upgrade", 9}},
      {ServiceReply{503, std::nullopt, R"({"error":"Down"})"}, {PellarLinkErrorKind::Unavailable, "maintenance", {}}},
      {ServiceReply{503, std::nullopt, "<html>"}, {PellarLinkErrorKind::Unavailable, "maintenance", {}}},
      {ServiceReply{403, std::nullopt, ""}, PellarLinkError::of(PellarLinkErrorKind::Unexpected)},
      {ServiceReply{404, std::nullopt, ""}, PellarLinkError::of(PellarLinkErrorKind::Unexpected)},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_failed_reply(c.reply), c.expected) << debug_form(c.expected);
  EXPECT_EQ(debug_form({PellarLinkErrorKind::Unavailable, "maintenance", std::nullopt}),
            "Unavailable(\"maintenance\", None)");
  EXPECT_EQ(debug_form({PellarLinkErrorKind::RateLimited, "", 120}), "RateLimited(Some(120))");
}

TEST(LinkErrors, AccountAddresses) {
  EXPECT_EQ(validate_account_email("  op@example.net \t"), std::string("op@example.net"));
  EXPECT_EQ(validate_account_email("Op@Example.NET"), std::string("Op@Example.NET"));
  for (std::string_view bad : {"@example.net", "op@example", "op @example.net", "op\t@example.net", "", "op.x@",
                               "op@exa\x7fmple.net"}) {
    EXPECT_FALSE(validate_account_email(bad)) << bad;
  }
  EXPECT_FALSE(validate_account_email(std::string(250, 'a') + "@b.cd"));
}

}  // namespace
}  // namespace brellix::pellar_link
