// The real transport against stand-ins on real sockets. Over loopback HTTP
// (anywhere): every status is a reply, no redirect is followed, the body
// limit and the time-out hold, and a URL that is not a local gateway's is
// never contacted. Over SSDP (only in the namespace its ctest entry makes):
// a whole mapping run through a stand-in gateway, and the search wait that
// counts from the sending, not from each datagram.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "server/upnp/standin.h"
#include "upnp/mapping.h"
#include "upnp/network.h"

namespace brellix::upnp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kIpType = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(UpnpHttp, ExchangesAreBoundedLocalAndFollowNoRedirect) {
  HttpStandIn gateway;
  NetworkTransport transport(NetworkTimeouts{300ms, 500ms});
  gateway.script("/d.xml", [](const std::string&) { return HttpStandIn::reply(404, "<root/>"); });
  EXPECT_EQ(transport.fetch_description(gateway.origin() + "/d.xml"), "<root/>");

  gateway.script("/ctl", [&](const std::string&) {
    return HttpStandIn::reply(302, "", "Location: " + gateway.origin() + "/elsewhere\r\n");
  });
  const SoapRequest request{"\"" + std::string(kIpType) + "#GetExternalIPAddress\"", "<x/>"};
  auto moved = transport.post_soap(gateway.origin() + "/ctl", request);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("POST /ctl HTTP/1.1\r\n"));
  EXPECT_NE(requests[1].find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"),
            std::string::npos);
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n<x/>"));

  gateway.script("/big", [](const std::string&) { return HttpStandIn::reply(200, std::string(kHttpBodyLimit + 1, 'a')); });
  EXPECT_FALSE(transport.fetch_description(gateway.origin() + "/big"));
  gateway.script("/full", [](const std::string&) { return HttpStandIn::reply(200, std::string(kHttpBodyLimit, 'a')); });
  EXPECT_TRUE(transport.fetch_description(gateway.origin() + "/full"));
  gateway.script("/binary", [](const std::string&) { return HttpStandIn::reply(200, "\xff\xfe"); });
  EXPECT_FALSE(transport.fetch_description(gateway.origin() + "/binary"));

  gateway.script("/silent", [](const std::string&) { return std::optional<std::string>(); });
  const auto began = Clock::now();
  EXPECT_FALSE(transport.fetch_description(gateway.origin() + "/silent"));
  EXPECT_LT(Clock::now() - began, 3s);

  // Not a local gateway URL: nothing is sent.
  const int before = gateway.connections();
  EXPECT_FALSE(transport.fetch_description("https://127.0.0.1:" + std::to_string(gateway.port()) + "/d.xml"));
  EXPECT_FALSE(transport.post_soap("http://localhost:" + std::to_string(gateway.port()) + "/ctl", request));
  EXPECT_FALSE(transport.fetch_description("http://198.18.0.1:" + std::to_string(gateway.port()) + "/d.xml"));
  EXPECT_FALSE(transport.post_soap(gateway.origin() + "/ctl", SoapRequest{"\"a\r\nX-Injected: 1\"", "<x/>"}));
  EXPECT_EQ(gateway.connections(), before);
}

class UpnpStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("BRELLIX_UPNP_STANDIN") == nullptr) GTEST_SKIP() << "runs only in the namespace its ctest entry makes";
    // Refuse anything but a fresh namespace: only loopback may exist.
    ASSERT_EQ(std::system("test -z \"$(ip -o link show | awk -F': ' '{print $2}' | grep -vx lo)\""), 0)
        << "not a network namespace of our own";
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
  }
};

TEST_F(UpnpStandIn, AMappingRunThroughTheStandIn) {
  HttpStandIn gateway;
  const std::string location = gateway.origin() + "/rootDesc.xml";
  SsdpStandIn ssdp({"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
                    location + "\r\n\r\n"});
  ASSERT_TRUE(ssdp.ready());
  gateway.script("/rootDesc.xml", [](const std::string&) {
    return HttpStandIn::reply(
        200,
        "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
        "</serviceType><controlURL>/ppp</controlURL></service><service><serviceType>" +
            std::string(kIpType) + "</serviceType><controlURL>ctl/IPConn</controlURL></service></serviceList>"
                                   "</device></root>");
  });
  const auto fault = [](int code) {
    return HttpStandIn::reply(500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" +
                                       std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body>"
                                                              "</s:Envelope>");
  };
  gateway.script("/ctl/IPConn", [&](const std::string& request) -> std::optional<std::string> {
    if (request.find("#GetExternalIPAddress") != std::string::npos) {
      return HttpStandIn::reply(200, "<NewExternalIPAddress>192.168.0.10</NewExternalIPAddress>");
    }
    if (request.find("<NewExternalPort>7000<") != std::string::npos) return fault(501);
    if (request.find("<NewLeaseDuration>3600<") != std::string::npos) return fault(725);
    return HttpStandIn::reply(200, "<ok/>");
  });
  NetworkTransport transport(NetworkTimeouts{500ms, 2000ms});
  const auto results = map_ports(transport, {6699, 7000});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(outcome_word(results[0].outcome), "mapped_behind_nat");
  EXPECT_EQ(results[0].address, reachability::parse_ipv4("192.168.0.10"));
  EXPECT_EQ(outcome_word(results[1].outcome), "refused");
  EXPECT_EQ(results[1].fault.code, 501);
  // The WANIPConnection service was used, after the WANPPP one was seen.
  for (const auto& request : gateway.requests()) EXPECT_FALSE(request.starts_with("POST /ppp")) << request;
  EXPECT_EQ(ssdp.searches(), 1);
}

TEST_F(UpnpStandIn, TheSearchWaitCountsFromTheSending) {
  // Datagrams keep coming for 600 ms; the wait still ends 300 ms after each
  // search was sent.
  SsdpStandIn noisy({}, 10);
  ASSERT_TRUE(noisy.ready());
  NetworkTransport transport(NetworkTimeouts{300ms, 500ms});
  const auto began = Clock::now();
  const auto results = map_ports(transport, {6699});
  const auto took = Clock::now() - began;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].outcome, UpnpOutcome::NoGateway);
  EXPECT_GE(noisy.searches(), 1);  // the noise of the first search outlasts its wait
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 800ms);  // three waits of 300 ms, poll rounding down to whole milliseconds
}

}  // namespace
}  // namespace brellix::upnp
