// Mapping a port list through one discovered gateway: the outcome of every
// port for each kind of answer, the port list rules, the stop between
// exchanges, one discovery for the removal, and the administration's view.
#include <gtest/gtest.h>

#include <atomic>

#include "reachability/port_verification.h"
#include "server/upnp/scripted_gateway.h"
#include "upnp/mapping.h"

namespace brellix::upnp {
namespace {

constexpr std::string_view kLocation = "http://127.0.0.1:5000/rootDesc.xml";

std::uint32_t v4(std::string_view text) { return *reachability::parse_ipv4(text); }

// Answers AddPortMapping from a list in turn (its last entry repeating) and
// GetExternalIPAddress with `external`.
ScriptedGateway::Answer answers(std::vector<std::optional<SoapReply>> adds, std::optional<SoapReply> external,
                                std::vector<std::string>* leases = nullptr) {
  auto index = std::make_shared<std::size_t>(0);
  return [=](std::string_view action, std::string_view body) -> std::optional<SoapReply> {
    if (action == "GetExternalIPAddress") return external;
    if (action == "DeletePortMapping") return soap_ok();
    if (leases != nullptr) leases->emplace_back(*element_text(body, "NewLeaseDuration"));
    const std::size_t at = std::min(*index, adds.size() - 1);
    ++*index;
    return adds[at];
  };
}

TEST(UpnpMapping, EachAnswerGivesItsOutcome) {
  struct Case {
    std::string_view name;
    std::vector<std::optional<SoapReply>> adds;
    std::optional<SoapReply> external;
    UpnpOutcome outcome;
    std::optional<std::string_view> address;
  };
  const Case cases[] = {
      {"public", {soap_ok()}, soap_external("198.18.0.1"), UpnpOutcome::Mapped, "198.18.0.1"},
      {"100.128 is public", {soap_ok()}, soap_external("100.128.1.1"), UpnpOutcome::Mapped, "100.128.1.1"},
      {"behind nat", {soap_ok()}, soap_external(" 192.168.0.10 "), UpnpOutcome::MappedBehindNat, "192.168.0.10"},
      {"shared space", {soap_ok()}, soap_external("100.64.1.1"), UpnpOutcome::MappedBehindNat, "100.64.1.1"},
      {"address unreadable", {soap_ok()}, soap_external("gateway"), UpnpOutcome::Mapped, std::nullopt},
      {"address faulted", {soap_ok()}, soap_fault(501), UpnpOutcome::Mapped, std::nullopt},
      {"no address reply", {soap_ok()}, std::nullopt, UpnpOutcome::Mapped, std::nullopt},
      {"725 then lease 0", {soap_fault(725), soap_ok()}, soap_external("198.18.0.1"), UpnpOutcome::Mapped, "198.18.0.1"},
      {"725 twice", {soap_fault(725)}, std::nullopt, UpnpOutcome::RefusedLease, std::nullopt},
      {"718", {soap_fault(718)}, std::nullopt, UpnpOutcome::RefusedConflict, std::nullopt},
      {"501", {soap_fault(501)}, std::nullopt, UpnpOutcome::Refused, std::nullopt},
      {"a fault in a 200", {SoapReply{200, "<errorCode>718</errorCode>"}}, std::nullopt, UpnpOutcome::RefusedConflict, std::nullopt},
      {"500 without code", {SoapReply{500, "oops"}}, std::nullopt, UpnpOutcome::Refused, std::nullopt},
      {"no reply", {std::nullopt}, std::nullopt, UpnpOutcome::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedGateway gateway;
    gateway.offer(std::string(kLocation), "/ctl/IPConn");
    std::vector<std::string> leases;
    gateway.answer = answers(c.adds, c.external, &leases);
    const auto results = map_ports(gateway, {6699});
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].port, 6699);
    EXPECT_EQ(outcome_word(results[0].outcome), outcome_word(c.outcome)) << c.name;
    EXPECT_EQ(results[0].address ? std::optional(reachability::format_ipv4(*results[0].address)) : std::nullopt,
              c.address ? std::optional(std::string(*c.address)) : std::nullopt)
        << c.name;
    EXPECT_EQ(leases.front(), "3600") << c.name;
    if (c.adds.front() && c.adds.front()->body.find("725") != std::string::npos) {
      EXPECT_EQ(leases, (std::vector<std::string>{"3600", "0"})) << c.name;
    }
  }
}

TEST(UpnpMapping, PortListsAreCutToEightDistinctNonZeroPorts) {
  EXPECT_EQ(ports_to_map({6699, 0, 6699, 8888}), (std::vector<std::uint16_t>{6699, 8888}));
  EXPECT_EQ(ports_to_map({1, 2, 3, 4, 5, 6, 7, 8, 9}), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ScriptedGateway gateway;
  gateway.offer(std::string(kLocation), "/ctl");
  gateway.answer = answers({soap_ok()}, soap_external("198.18.0.1"));
  const auto results = map_ports(gateway, {6699, 0, 6699, 8888});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].port, 6699);
  EXPECT_EQ(results[1].port, 8888);
  // Nothing to map: nothing is sent.
  EXPECT_TRUE(map_ports(gateway, {0, 0}).empty());
  EXPECT_EQ(gateway.count("search"), 1u);
}

TEST(UpnpMapping, WithoutAUsableGatewayEveryPortSharesOneOutcome) {
  ScriptedGateway none;
  const auto missing = map_ports(none, {6699, 8888});
  ASSERT_EQ(missing.size(), 2u);
  for (const auto& result : missing) EXPECT_EQ(result.outcome, UpnpOutcome::NoGateway);
  EXPECT_EQ(none.count("search"), 3u);  // every target asked once

  // Found through the interface-level search: mapped.
  ScriptedGateway named;
  named.searches["urn:schemas-upnp-org:device:InternetGatewayDevice:1"] = {
      "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n"};
  named.descriptions["http://127.0.0.1:5000/d.xml"] =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>http://127.0.0.1:5000/ctl</controlURL></service>";
  named.answer = answers({soap_ok()}, std::nullopt);
  EXPECT_EQ(map_ports(named, {6699})[0].outcome, UpnpOutcome::Mapped);
}

TEST(UpnpMapping, AGatewayWithoutAnIpv4LiteralMakesEveryPortFail) {
  // Discovery keeps only control URLs on the description's own IP literal,
  // so a host name never gets this far; an IPv6 gateway has no IPv4 local
  // address toward it.
  ScriptedGateway gateway;
  gateway.searches["urn:schemas-upnp-org:device:InternetGatewayDevice:1"] = {
      "HTTP/1.1 200 OK\r\nLOCATION: http://[::1]:5000/d.xml\r\n\r\n"};
  gateway.descriptions["http://[::1]:5000/d.xml"] =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl</controlURL></service>";
  gateway.answer = answers({soap_ok()}, std::nullopt);
  const auto results = map_ports(gateway, {6699, 8888});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) EXPECT_EQ(result.outcome, UpnpOutcome::Failed);
  EXPECT_EQ(gateway.count("post"), 0u);
}

TEST(UpnpMapping, AStopSkipsTheRestOfThePassAndTheRemovalDiscoversOnce) {
  ScriptedGateway gateway;
  gateway.offer(std::string(kLocation), "/ctl");
  std::atomic<int> adds{0};
  std::atomic<bool> stop{false};
  gateway.answer = [&](std::string_view action, std::string_view) -> std::optional<SoapReply> {
    if (action == "AddPortMapping" && ++adds == 2) stop = true;
    return soap_ok();
  };
  const auto results = map_ports(gateway, {1, 2, 3, 4}, [&] { return stop.load(); });
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(gateway.count("post AddPortMapping"), 2u);

  ScriptedGateway removal;
  removal.offer(std::string(kLocation), "/ctl");
  removal.answer = answers({soap_ok()}, std::nullopt);
  unmap_ports(removal, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(removal.count("search"), 1u);
  EXPECT_EQ(removal.count("post DeletePortMapping"), 8u);
  // Deletion: 714 (no such entry) counts as gone, other faults do not.
  const GatewayService service{"urn:schemas-upnp-org:service:WANIPConnection:1", "http://127.0.0.1:5000/ctl"};
  removal.answer = [](std::string_view, std::string_view) { return std::optional(soap_fault(714)); };
  EXPECT_TRUE(delete_port_mapping_at(removal, service, 1));
  removal.answer = [](std::string_view, std::string_view) { return std::optional(soap_fault(501)); };
  EXPECT_FALSE(delete_port_mapping_at(removal, service, 1));
  removal.answer = [](std::string_view, std::string_view) { return std::optional(SoapReply{404, ""}); };
  EXPECT_FALSE(delete_port_mapping_at(removal, service, 1));
  // Without a gateway the removal posts nothing.
  ScriptedGateway none;
  unmap_ports(none, {1});
  EXPECT_EQ(none.count("post"), 0u);
}

TEST(UpnpMapping, TheFirstPublicAddressAndTheAdministrationView) {
  const std::vector<PortMapping> results{
      {1, UpnpOutcome::MappedBehindNat, v4("192.168.0.10"), {}},
      {2, UpnpOutcome::Mapped, std::nullopt, {}},
      {3, UpnpOutcome::Mapped, v4("198.18.0.1"), {}},
      {4, UpnpOutcome::RefusedConflict, std::nullopt, {FaultClass::Conflict, 718}},
  };
  EXPECT_EQ(first_public_address(results), v4("198.18.0.1"));
  EXPECT_FALSE(first_public_address({results[0], results[1]}));
  std::vector<VerifiedMapping> verified;
  for (const auto& result : results) verified.push_back({result, reachability::PortCheckOutcome::NotChecked});
  verified[2].reachability = reachability::PortCheckOutcome::Reachable;
  const auto views = upnp_port_views(verified);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].address, "192.168.0.10");
  EXPECT_EQ(views[0].outcome, "mapped_behind_nat");
  EXPECT_FALSE(views[2].address);  // a mapped port shows no address
  EXPECT_EQ(views[2].reachability, "reachable");
  EXPECT_EQ(views[3].outcome, "refused_conflict");
  EXPECT_EQ(views[3].reachability, "not_checked");
  EXPECT_EQ(views[3].port, 4);
}

}  // namespace
}  // namespace brellix::upnp
