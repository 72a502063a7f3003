// The external IPv4 address and the IPv6 standing: public-address rules,
// the refresh with its fallback and lines, the local IPv6 choice and the
// IPv6 observation; and the rtnetlink adapter source in a network namespace
// of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>

#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/port_check.h"
#include "testkit/service_origins.h"

namespace brellix::reachability {
namespace {

// Answers queued replies in turn (none once empty) and records the requests.
class QueuedTransport final : public ServiceTransport {
 public:
  mutable std::deque<std::optional<ServiceReply>> replies;
  mutable std::vector<ServiceRequest> sent;
  std::optional<ServiceReply> send(const ServiceRequest& request) const override {
    sent.push_back(request);
    if (replies.empty()) return std::nullopt;
    auto next = replies.front();
    replies.pop_front();
    return next;
  }
};

ServiceReply ok(std::string body) { return ServiceReply{200, std::nullopt, std::move(body)}; }

class FixedAdapters final : public platform::AdapterAddressSource {
 public:
  std::optional<std::vector<platform::Ipv6AdapterAddress>> listed;
  int calls = 0;
  std::optional<std::vector<platform::Ipv6AdapterAddress>> adapter_addresses() override {
    ++calls;
    return listed;
  }
};

settings::IpAddress ip(std::string_view text) { return *settings::parse_ip_address(text); }
Ipv6Bytes v6(std::string_view text) { return ip(text).bytes; }

std::string captured(auto body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ExternalAddress, PublicIpv4Rules) {
  struct Case {
    std::string_view text;
    bool is_public;
  };
  const Case cases[] = {
      {"198.51.99.1", true},  {" 198.51.99.1\t", true}, {"0.1.2.3", true},      {"0.0.0.0", false},
      {"255.255.255.255", false}, {"10.1.1.1", false},   {"127.0.0.1", false},  {"172.16.0.1", false},
      {"172.32.0.1", true},   {"192.168.1.1", false},   {"169.254.1.1", false}, {"100.64.0.1", false},
      {"100.128.0.1", true},  {"192.0.2.1", false},     {"198.51.100.1", false}, {"203.0.113.9", false},
      {"224.0.0.1", false},   {"240.0.0.1", false},     {"::1", false},         {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_ipv4(c.text).has_value(), c.is_public) << c.text;
}

TEST(ExternalAddress, ARefreshAdoptsTheServiceAddressOrFallsBackToTheGateway) {
  DetectedExternalAddress record;
  QueuedTransport transport;
  transport.replies = {ok(R"({"ip":"198.51.99.1"})"), ok(R"({"ip":"198.51.99.1"})"), ServiceReply{503, {}, ""},
                       ok(R"({"ip":" 203.0.113.9 "})"), ok(R"({"ip":"198.51.99.1"})"), std::nullopt,
                       std::nullopt};
  std::string lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_ADDRESS_DETECTED address=198.51.99.1 source=ip-lookup\n");
  EXPECT_EQ(record.snapshot(), (ExternalAddressSnapshot{0xC6336301u, 0, 1, AddressSource::Service}));
  EXPECT_EQ(transport.sent[0].url.substr(transport.sent[0].url.size() - 7), "/api/ip");
  EXPECT_EQ(transport.sent[0].family, AddressFamily::Ipv4Only);
  lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "");  // the same address again
  lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason=status-503 keeping=198.51.99.1\n");
  EXPECT_EQ(record.snapshot().lookup_outcome, 2);
  EXPECT_EQ(record.address(), 0xC6336301u);
  lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason=unusable keeping=198.51.99.1\n");

  // The service answers again; a gateway report meanwhile is only kept,
  // until the service can no longer tell the address.
  lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(record.adopt_gateway_report(0xC6336302u));
  EXPECT_EQ(record.snapshot(), (ExternalAddressSnapshot{0xC6336301u, 0xC6336302u, 1, AddressSource::Service}));
  lines = captured([&] { EXPECT_TRUE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines,
            "BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable keeping=198.51.99.1\n"
            "BRELLIX_EXTERNAL_ADDRESS_DETECTED address=198.51.99.2 source=upnp\n");
  EXPECT_EQ(record.snapshot().source, AddressSource::Gateway);
  lines = captured([&] { EXPECT_FALSE(refresh_external_ipv4(record, transport)); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable keeping=198.51.99.2\n");
}

TEST(ExternalAddress, ThePortCheckReadsItsReplyAndAdoptsAPublicAddress) {
  struct Case {
    std::optional<ServiceReply> reply;
    PortCheckOutcome outcome;
    bool adopted;
  };
  const Case cases[] = {
      {ok(R"({"result":"open","ip":"198.51.99.7","port":8888})"), PortCheckOutcome::Reachable, true},
      {ok(R"(["closed","198.51.99.7",8888])"), PortCheckOutcome::Closed, true},
      {ok(R"({"result":"timeout","port":8888})"), PortCheckOutcome::Timeout, false},
      {ok(R"({"result":"OPEN","ip":"198.51.99.7","port":8888})"), PortCheckOutcome::ProbeFailed, true},
      {ok(R"({"result":"open","ip":"198.51.99.7","port":8889})"), PortCheckOutcome::ProbeFailed, false},
      {ok(R"({"result":"open","ip":"10.0.0.1","port":8888})"), PortCheckOutcome::Reachable, false},
      {ok(R"({"result":"open","port":8888,"port":8888})"), PortCheckOutcome::ProbeFailed, false},
      {ServiceReply{429, {}, ""}, PortCheckOutcome::RateLimited, false},
      {ServiceReply{500, {}, ""}, PortCheckOutcome::ProbeFailed, false},
      {std::nullopt, PortCheckOutcome::ProbeFailed, false},
  };
  for (const auto& c : cases) {
    DetectedExternalAddress record;
    QueuedTransport transport;
    transport.replies = {c.reply};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check_port_over_ipv4(transport, 8888, record), c.outcome) << (c.reply ? c.reply->body : "none");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(record.address() != 0, c.adopted) << (c.reply ? c.reply->body : "none");
    EXPECT_EQ(transport.sent[0].body, R"({"port":8888})");
  }
}

platform::Ipv6AdapterAddress adapter(std::string_view address, platform::SuffixKind kind, bool gateway = true,
                                     std::uint32_t metric = 10) {
  platform::Ipv6AdapterAddress a;
  a.address = v6(address);
  a.suffix_kind = kind;
  a.preferred = true;
  a.up = true;
  a.has_ipv6_gateway = gateway;
  a.metric = metric;
  return a;
}

TEST(LocalIpv6Choice, TheListenersAndAdaptersDecideTheState) {
  using platform::SuffixKind;
  using Kind = LocalIpv6State::Kind;
  auto source = std::make_shared<FixedAdapters>();
  LocalIpv6 ipv6(source);
  struct Case {
    std::vector<settings::IpAddress> listeners;
    std::optional<std::vector<platform::Ipv6AdapterAddress>> adapters;
    LocalIpv6State expected;
  };
  auto random = adapter("2a00:1::99", SuffixKind::Random, true, 1);
  auto link_layer = adapter("2a00:1::7", SuffixKind::LinkLayer, true, 50);
  auto no_gateway = adapter("2a00:2::1", SuffixKind::Manual, false, 1);
  auto deprecated = adapter("2a00:3::1", SuffixKind::Manual);
  deprecated.preferred = false;
  auto tunnel = adapter("2a00:4::1", SuffixKind::Manual);
  tunnel.loopback_or_tunnel = true;
  const Case cases[] = {
      {{ip("0.0.0.0")}, {}, {Kind::NotListening, {}}},
      {{ip("::1")}, {}, {Kind::None, {}}},
      {{ip("2a00::1")}, {}, {Kind::Available, v6("2a00::1")}},
      {{ip("::")}, std::nullopt, {Kind::Unsupported, {}}},
      {{ip("::")}, std::vector{random, link_layer}, {Kind::Available, v6("2a00:1::7")}},
      {{ip("::")}, std::vector{no_gateway, link_layer}, {Kind::Available, v6("2a00:1::7")}},
      {{ip("::")}, std::vector{deprecated, tunnel, random}, {Kind::None, {}}},
      {{ip("::")},
       std::vector{adapter("2001:0:1::1", SuffixKind::Manual), adapter("2001:db8::1", SuffixKind::Manual),
                   adapter("2002::1", SuffixKind::Manual), adapter("3fff:fff::1", SuffixKind::Manual)},
       {Kind::None, {}}},
      {{ip("::")}, std::vector{adapter("3fff:1000::1", SuffixKind::Manual)}, {Kind::Available, v6("3fff:1000::1")}},
      {{ip("::")},
       std::vector{adapter("2a00:9::2", SuffixKind::Dhcp), adapter("2a00:9::3", SuffixKind::Manual)},
       {Kind::Available, v6("2a00:9::3")}},
  };
  for (const auto& c : cases) {
    source->listed = c.adapters;
    EXPECT_EQ(update_local_ipv6_state(ipv6, c.listeners), c.expected);
  }
}

TEST(LocalIpv6Choice, OnlyChangesAfterTheFirstArePrinted) {
  LocalIpv6 ipv6(std::make_shared<FixedAdapters>());
  EXPECT_EQ(captured([&] { update_local_ipv6_state(ipv6, {ip("2a00::1")}); }), "");
  EXPECT_EQ(captured([&] { update_local_ipv6_state(ipv6, {ip("2a00::1")}); }), "");
  EXPECT_EQ(captured([&] { update_local_ipv6_state(ipv6, {ip("::1")}); }),
            "BRELLIX_LOCAL_IPV6_CHANGED address6=none state=none\n");
  EXPECT_EQ(captured([&] { update_local_ipv6_state(ipv6, {ip("2a00::2")}); }),
            "BRELLIX_LOCAL_IPV6_CHANGED address6=2a00::2 state=available\n");
}

TEST(LocalIpv6Choice, TheObservationFollowsTheLookup) {
  brellix::testing::use_service_origins("https://root.test", "https://ipv6.root.test:8443");
  LocalIpv6 ipv6(std::make_shared<FixedAdapters>());
  QueuedTransport transport;
  // Not listening on IPv6: nothing is asked.
  detect_external_ipv6(ipv6, {ip("0.0.0.0")}, transport);
  EXPECT_TRUE(transport.sent.empty());
  transport.replies = {ok(R"({"ip":"2a00::9"})"), ServiceReply{404, {}, ""}, ok(R"({"ip":"2001:db8::1"})"),
                       std::nullopt, std::nullopt};
  std::string lines = captured([&] { detect_external_ipv6(ipv6, {ip("2a00::1")}, transport); });
  EXPECT_EQ(lines,
            "BRELLIX_LOCAL_IPV6_CHANGED address6=2a00::1 state=available\n"
            "BRELLIX_LOCAL_IPV6_MISMATCH address6=2a00::1 observed6=2a00::9\n");
  EXPECT_EQ(transport.sent[0].url, "https://ipv6.root.test:8443/api/ip");
  EXPECT_EQ(transport.sent[0].family, AddressFamily::Ipv6Only);
  lines = captured([&] { detect_external_ipv6(ipv6, {ip("2a00::1")}, transport); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_IPV6_UNRESOLVED reason=Status(404)\n");
  EXPECT_EQ(read_observed_ipv6(ipv6), (ExternalIpv6{ExternalIpv6::Kind::Observed, v6("2a00::9")}));
  lines = captured([&] { detect_external_ipv6(ipv6, {ip("2a00::1")}, transport); });
  EXPECT_EQ(lines, "BRELLIX_EXTERNAL_IPV6_UNRESOLVED reason=Unusable\n");
  lines = captured([&] { detect_external_ipv6(ipv6, {ip("2a00::1")}, transport); });
  EXPECT_EQ(lines, "BRELLIX_LOCAL_IPV6_NO_ROUTE service=ipv6.root.test\n");
  EXPECT_EQ(read_observed_ipv6(ipv6).kind, ExternalIpv6::Kind::Unreachable);
  lines = captured([&] { detect_external_ipv6(ipv6, {ip("2a00::1")}, transport); });
  EXPECT_EQ(lines, "");
}

// Runs `commands` and then the system adapter source in a fresh network
// namespace (a child process); the addresses it found, one per line, as
// "address kind preferred up loopback_or_tunnel gateway".
std::optional<std::string> adapters_in_namespace(const std::string& commands) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    int flags = CLONE_NEWNET;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) ::_exit(3);
    if (uid != 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (std::system(commands.c_str()) != 0) ::_exit(4);
    auto listed = platform::make_system_adapter_source()->adapter_addresses();
    if (!listed) ::_exit(5);
    std::string out;
    for (const auto& a : *listed) {
      out += format_ipv6(a.address) + " " + std::to_string(static_cast<int>(a.suffix_kind)) + " " +
             std::to_string(a.preferred) + std::to_string(a.up) + std::to_string(a.loopback_or_tunnel) +
             std::to_string(a.has_ipv6_gateway) + "\n";
    }
    (void)::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(AdapterSource, ReadsTheNamespacesAddressesOverNetlink) {
  auto found = adapters_in_namespace(
      "ip link set lo up && ip link add brx0 type veth peer name brx1 && ip link set brx1 up && ip link set brx0 up && "
      "ip -6 addr add 2a00:1::5/64 dev brx0 nodad && "
      "ip -6 addr add 2a00:1::6/64 dev brx0 nodad preferred_lft 0 && "
      "ip -6 route add default via 2a00:1::1 dev brx0 metric 7");
  if (!found) GTEST_SKIP() << "no private network namespace with ip here";
  // Manual (0), preferred, up, not loopback, with a gateway.
  EXPECT_NE(found->find("2a00:1::5 0 1101\n"), std::string::npos) << *found;
  // Deprecated (preferred lifetime 0): not preferred.
  EXPECT_NE(found->find("2a00:1::6 0 0101\n"), std::string::npos) << *found;
  // Loopback.
  EXPECT_NE(found->find("::1 0 1110\n"), std::string::npos) << *found;
  // The kernel's link-local address, still tentative: not preferred.
  EXPECT_NE(found->find("fe80::"), std::string::npos) << *found;
}

}  // namespace
}  // namespace brellix::reachability
