// The gateway client and the mapping against a real gateway: miniupnpd in a
// nested network namespace (tests/tools/upnp_gateway.sh). Discovery over
// SSDP multicast, mapping with the external address, a port held by
// another internal client (718), renewal and removal, with the daemon's
// lease file as the oracle.
// These run only inside a network namespace made for them (ctest runs them
// under `unshare -rn` with BRELLIX_UPNP_GATEWAY_SCRIPT set); anywhere else
// they are skipped, so no multicast reaches a real network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "testkit/temp_dir.h"
#include "upnp/mapping.h"
#include "upnp/network.h"

namespace brellix::upnp {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The network transport, with each search after the first of its kind
// answered by the replies that first one got: every step of a test discovers
// the gateway again, and each real search listens for its whole window (the
// one gateway here is the same all along). The descriptions and the SOAP
// exchanges always go to the gateway.
class RecordedSearches final : public UpnpTransport {
 public:
  explicit RecordedSearches(const NetworkTransport& network) : network_(network) {}
  std::vector<std::string> ssdp_search(const std::string& request) const override {
    if (auto found = replies_.find(request); found != replies_.end()) return found->second;
    auto replies = network_.ssdp_search(request);
    if (!replies.empty()) replies_.emplace(request, replies);
    return replies;
  }
  std::optional<std::string> fetch_description(const std::string& url) const override {
    return network_.fetch_description(url);
  }
  std::optional<SoapReply> post_soap(const std::string& control_url, const SoapRequest& request) const override {
    return network_.post_soap(control_url, request);
  }

 private:
  const NetworkTransport& network_;
  mutable std::map<std::string, std::vector<std::string>> replies_;
};

class UpnpGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* script = std::getenv("BRELLIX_UPNP_GATEWAY_SCRIPT");
    if (script == nullptr) GTEST_SKIP() << "runs only in the namespace its ctest entry makes";
    script_ = script;
    const int started = std::system((script_ + " '" + dir_.path().string() + "'").c_str());
    ASSERT_EQ(started, 0) << "the gateway did not start";
  }
  void TearDown() override {
    if (!script_.empty()) (void)std::system((script_ + " '" + dir_.path().string() + "' stop").c_str());
  }
  std::string leases() { return read_text(dir_.path() / "leases"); }

  // A mapping made by another internal client, 10.0.0.3.
  void map_from_other_client(std::uint16_t port) {
    ASSERT_EQ(std::system("ip addr add 10.0.0.3/24 dev lan0 2>/dev/null; true"), 0);
    auto service = discover_gateway(transport_);
    ASSERT_TRUE(service);
    const auto request = build_add_port_mapping(*service, port, "10.0.0.3", 3600);
    const std::string body_file = (dir_.path() / "other.xml").string();
    std::ofstream(body_file) << request.body;
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' --interface 10.0.0.3 -H 'Content-Type: "
                                "text/xml' -H 'SOAPAction: " +
                                request.soap_action + "' --data-binary @" + body_file + " " + service->control_url +
                                " > " + (dir_.path() / "other.status").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(read_text(dir_.path() / "other.status"), "200");
  }

  // The one gateway here answers within the search's MX (2 s); a search
  // listens this long for replies instead of the normal 4 s, with a second
  // to spare for a loaded machine.
  static constexpr std::chrono::milliseconds kSearchWindow{3000};

  brellix::testing::TempDir dir_;
  std::string script_;
  NetworkTransport network_{NetworkTimeouts{kSearchWindow}};
  RecordedSearches transport_{network_};
};

TEST_F(UpnpGateway, DiscoveryMappingRenewalAndRemoval) {
  auto service = discover_gateway(transport_);
  ASSERT_TRUE(service);
  EXPECT_NE(service->service_type.find(":WANIPConnection:"), std::string::npos);
  EXPECT_TRUE(service->control_url.starts_with("http://10.0.0.1:5555/")) << service->control_url;
  EXPECT_EQ(local_address_toward(*reachability::parse_ipv4("10.0.0.1")), reachability::parse_ipv4("10.0.0.2"));

  const auto mapped = map_ports(transport_, {6699, 0, 6699, 8888});
  ASSERT_EQ(mapped.size(), 2u);
  for (const auto& result : mapped) {
    EXPECT_EQ(result.outcome, UpnpOutcome::Mapped) << result.port;
    EXPECT_EQ(result.address, reachability::parse_ipv4("100.128.0.1"));
  }
  std::string lines = leases();
  EXPECT_NE(lines.find("TCP:6699:10.0.0.2:6699:"), std::string::npos) << lines;
  EXPECT_NE(lines.find("TCP:8888:10.0.0.2:8888:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(":Brellix"), std::string::npos) << lines;

  // Renewal: the same request again is accepted.
  EXPECT_EQ(map_ports(transport_, {6699})[0].outcome, UpnpOutcome::Mapped);

  unmap_ports(transport_, {6699, 8888});
  lines = leases();
  EXPECT_EQ(lines.find(":6699:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(":8888:"), std::string::npos) << lines;
  // Deleting again: no such entry (714) counts as removed.
  EXPECT_TRUE(delete_port_mapping_at(transport_, *service, 6699));
}

TEST_F(UpnpGateway, APortHeldByAnotherClientIsAConflict) {
  map_from_other_client(7100);
  if (HasFatalFailure()) return;
  const auto results = map_ports(transport_, {7100, 7101});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(outcome_word(results[0].outcome), "refused_conflict");
  EXPECT_EQ(results[0].fault.code, 718);
  EXPECT_EQ(results[1].outcome, UpnpOutcome::Mapped);
  EXPECT_NE(leases().find("TCP:7100:10.0.0.3:7100:"), std::string::npos);
}

}  // namespace
}  // namespace brellix::upnp
