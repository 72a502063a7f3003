// The server-name check: the IPv4 and IPv6 verdict tables, the lines written
// only when a verdict turns into a mismatch, and the whole check over the
// stored settings with an injected resolver.
#include <gtest/gtest.h>

#include "reachability/server_name_check.h"
#include "runtime/scheduler.h"
#include "server/reachability/reachability_fixtures.h"

namespace brellix::reachability {
namespace {

settings::IpAddress ip(std::string_view text) { return *settings::parse_ip_address(text); }
std::uint32_t v4(std::string_view text) { return *parse_ipv4(text); }
Ipv6Bytes v6(std::string_view text) { return ip(text).bytes; }

std::optional<std::vector<settings::IpAddress>> names(std::vector<std::string_view> texts) {
  std::vector<settings::IpAddress> out;
  for (auto text : texts) out.push_back(ip(text));
  return out;
}

TEST(ServerNameCheck, Ipv4Verdicts) {
  struct Case {
    std::optional<std::vector<settings::IpAddress>> resolved;
    std::optional<std::string_view> external;
    Ipv4Verdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, "198.18.0.1", Ipv4Verdict::Unresolved},
      {names({"2001:db8::1"}), "198.18.0.1", Ipv4Verdict::Unresolved},
      {names({"198.18.0.1"}), "198.18.0.1", Ipv4Verdict::Match},
      {names({"10.0.0.1", "198.18.0.1"}), "198.18.0.1", Ipv4Verdict::Match},
      {names({"198.18.0.2"}), "198.18.0.1", Ipv4Verdict::Mismatch},
      {names({"198.18.0.2"}), std::nullopt, Ipv4Verdict::ExternalUnknown},
      {names({"203.0.113.5"}), "198.18.0.1", Ipv4Verdict::Private},
      {names({"10.0.0.1", "192.168.1.1"}), std::nullopt, Ipv4Verdict::Private},
  };
  for (const auto& c : cases) {
    std::optional<std::uint32_t> external;
    if (c.external) external = v4(*c.external);
    EXPECT_EQ(verdict_word(check_server_name_ipv4("h", c.resolved, external).verdict), verdict_word(c.verdict));
  }
  const auto check = check_server_name_ipv4("h", names({"198.18.0.2", "::1", "198.18.0.2", "10.0.0.1"}), v4("1.2.3.4"));
  EXPECT_EQ(check.resolved, (std::vector<std::uint32_t>{v4("198.18.0.2"), v4("10.0.0.1")}));
}

TEST(ServerNameCheck, Ipv6Verdicts) {
  const LocalIpv6State available{LocalIpv6State::Kind::Available, v6("2001:db8:1::5")};
  const LocalIpv6State not_listening{LocalIpv6State::Kind::NotListening, {}};
  const LocalIpv6State none{LocalIpv6State::Kind::None, {}};
  const LocalIpv6State unsupported{LocalIpv6State::Kind::Unsupported, {}};
  struct Case {
    std::optional<std::vector<settings::IpAddress>> resolved;
    LocalIpv6State local;
    std::optional<Ipv6Verdict> verdict;
  };
  const Case cases[] = {
      {names({"2001:db8:1::5"}), available, Ipv6Verdict::Match},
      {names({"2001:db8:1::6"}), available, Ipv6Verdict::Mismatch},
      {names({"198.18.0.1"}), available, Ipv6Verdict::NoAaaa},
      {std::nullopt, available, Ipv6Verdict::NoAaaa},
      {names({"::ffff:198.18.0.1"}), available, Ipv6Verdict::NoAaaa},  // IPv4-mapped counts as none
      {names({"::1"}), available, Ipv6Verdict::Mismatch},
      {names({"2001:db8:1::6"}), not_listening, Ipv6Verdict::Stale},
      {names({"2001:db8:1::6"}), none, Ipv6Verdict::Stale},
      {names({"198.18.0.1"}), none, std::nullopt},
      {names({"2001:db8:1::6"}), unsupported, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto check = check_server_name_ipv6(c.resolved, c.local);
    ASSERT_EQ(check.has_value(), c.verdict.has_value());
    if (check) {
      EXPECT_EQ(verdict_word(check->verdict), verdict_word(*c.verdict));
    }
  }
  EXPECT_EQ(check_server_name_ipv6(names({"2001:db8::1"}), available)->local, v6("2001:db8:1::5"));
  EXPECT_FALSE(check_server_name_ipv6(names({"2001:db8::1"}), not_listening)->local);
}

class NameCheckServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServerNameCheckService> service(std::vector<std::string_view> answer) {
    HostResolver resolver = [this, answer](std::string host)
        -> runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>> {
      asked_.push_back(std::move(host));
      co_return names(answer);
    };
    return std::make_shared<ServerNameCheckService>(settings_.database(), external_, ipv6_, std::move(resolver),
                                                    &scheduler_.blocking_pool());
  }

  SettingsDatabase settings_;
  runtime::Scheduler scheduler_;
  std::shared_ptr<DetectedExternalAddress> external_ = std::make_shared<DetectedExternalAddress>();
  std::shared_ptr<LocalIpv6> ipv6_ = std::make_shared<LocalIpv6>(std::make_shared<NoAdapters>());
  std::vector<std::string> asked_;
};

TEST_F(NameCheckServiceTest, AMismatchIsLoggedOnceUntilAnotherVerdictCameBetween) {
  auto checked = service({"203.0.113.5"});
  external_->adopt_service_address(v4("198.18.0.1"), "ip-lookup");
  auto run = [&] { return scheduler_.block_on(run_server_name_check(checked)); };
  std::optional<ServerNameCheck> result;
  EXPECT_EQ(captured_stderr([&] { result = *run(); }),
            "BRELLIX_SERVER_NAME_MISMATCH host=brellix.example verdict=private resolved=203.0.113.5 "
            "external=198.18.0.1\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(asked_, (std::vector<std::string>{"brellix.example"}));
  EXPECT_EQ(captured_stderr([&] { (void)run(); }), "");

  // A match in between, then the same mismatch again: logged again.
  (void)record_server_name_check(*checked, ServerNameCheck{check_server_name_ipv4("h", names({"198.18.0.1"}),
                                                                                  v4("198.18.0.1")),
                                                           std::nullopt});
  EXPECT_NE(captured_stderr([&] { (void)run(); }), "");
}

TEST_F(NameCheckServiceTest, TheSettingsDecideTheExternalAddressAndTheName) {
  settings_.change([](settings::OpenNapSettings& s) {
    s.server_fqdn = "198.18.0.7";
    s.local2global_external_address = settings::Ipv4Address{{198, 18, 0, 7}};
  });
  auto checked = service({"10.0.0.1"});
  external_->adopt_service_address(v4("198.18.0.1"), "ip-lookup");
  std::optional<ServerNameCheck> result;
  EXPECT_EQ(captured_stderr([&] { result = *scheduler_.block_on(run_server_name_check(checked)); }), "");
  ASSERT_TRUE(result);
  // An address literal is its own resolution; the setting beats the record.
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(result->ipv4.verdict, Ipv4Verdict::Match);
  EXPECT_EQ(result->ipv4.external, v4("198.18.0.7"));
  // The adapters cannot be listed: no IPv6 result.
  EXPECT_FALSE(result->ipv6);
}

TEST_F(NameCheckServiceTest, StaleIpv6IsLoggedWithoutALocalAddress) {
  settings_.change([](settings::OpenNapSettings& s) { s.listen_ipv6 = false; s.endpoints = {{*settings::parse_ip_address("0.0.0.0"), 8888}}; });
  auto checked = service({"2001:db8::9", "198.18.0.1"});
  std::string lines = captured_stderr([&] { (void)scheduler_.block_on(run_server_name_check(checked)); });
  EXPECT_EQ(lines,
            "BRELLIX_SERVER_NAME_IPV6_MISMATCH host=brellix.example verdict=stale resolved6=2001:db8::9 "
            "address6=none\n");
}

}  // namespace
}  // namespace brellix::reachability
