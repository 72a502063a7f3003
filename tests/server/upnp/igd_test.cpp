// The gateway client's pure parts: which URLs may be contacted, the text
// scan of descriptions and faults, the SSDP reply, and the SOAP requests as
// they are sent.
#include <gtest/gtest.h>

#include "upnp/igd.h"

namespace brellix::upnp {
namespace {

TEST(UpnpUrls, OnlyLocalIpLiteralsOverPlainHttpAreGateways) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://10.0.0.1/desc", true},
      {"http://127.0.0.1:8080/", true},
      {"http://169.254.3.4:80/x", true},
      {"http://172.31.255.255/x", true},
      {"http://[fe80::1]:5000/desc.xml", true},
      {"http://[::1]:5000/", true},
      {"http://[fd00::2]/", true},
      {"http://172.32.0.1/x", false},
      {"http://8.8.8.8:5000/desc.xml", false},
      {"http://router.local:5000/desc.xml", false},
      {"https://192.168.1.1:5000/desc.xml", false},
      {"HTTP://192.168.1.1/", false},
      {"http://[2001:db8::1]/", false},
      {"http://192.168.1.1@8.8.8.8/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_gateway_url(c.url), c.local) << c.url;
}

TEST(UpnpUrls, TheHostOfAnAuthority) {
  struct Case {
    std::string_view authority;
    std::string_view host;
  };
  const Case cases[] = {
      {"192.168.1.1:5000/rootDesc.xml", "192.168.1.1"},
      {"192.168.1.1", "192.168.1.1"},
      {"[fe80::1]:5000/desc", "fe80::1"},
      {"[::1]", "::1"},
      {"fe80::1", "fe80::1"},  // more than one ":" without brackets: no port
      {"10.0.0.1:/x", "10.0.0.1:"},
      {"10.0.0.1:50a", "10.0.0.1:50a"},
      {"10.0.0.1?q=1:80", "10.0.0.1"},
      {"10.0.0.1#f", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.authority), c.host) << c.authority;
}

TEST(UpnpXml, TheScanFindsElementsByLocalName) {
  constexpr std::string_view kText =
      R"(<?xml version="1.0"?><!-- note --><s:Envelope xmlns:s="x"><s:Body><empty/>)"
      R"(<u:Reply xmlns:u="y"><NewExternalIPAddress>198.18.0.1</ NewExternalIPAddress ></u:Reply></s:Body></s:Envelope>)";
  auto first = next_start_tag(kText, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->local_name, "Envelope");
  EXPECT_EQ(element_text(kText, "NewExternalIPAddress"), "198.18.0.1");
  EXPECT_EQ(element_text(kText, "Reply"), "<NewExternalIPAddress>198.18.0.1</ NewExternalIPAddress >");
  EXPECT_FALSE(element_text(kText, "empty"));  // a self-closing tag is no start tag
  EXPECT_FALSE(element_text(kText, "Missing"));
  EXPECT_FALSE(element_text("<a>open", "a"));
  // The end tag of another element with the same prefix is passed over.
  EXPECT_EQ(find_end_tag("<a>x</ab></b:a>", 3, "a"), 9u);
}

TEST(UpnpXml, EscapingAndUnescapingKeepTheirOrder) {
  EXPECT_EQ(xml_escape("a&b"), "a&amp;b");
  EXPECT_EQ(xml_escape(R"(<"'>&)"), "&lt;&quot;&apos;&gt;&amp;");
  // The ampersand entity is replaced last: "&amp;lt;" stays "&lt;".
  EXPECT_EQ(xml_unescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(xml_unescape("&lt;x&gt; &quot;&apos;&amp;"), "<x> \"'&");
}

TEST(UpnpXml, FaultCodesAreClassed) {
  struct Case {
    std::string_view body;
    SoapFault fault;
  };
  const Case cases[] = {
      {"<UPnPError><errorCode> 718 </errorCode></UPnPError>", {FaultClass::Conflict, 718}},
      {"<errorCode>725</errorCode>", {FaultClass::Lease, 725}},
      {"<errorCode>+501</errorCode>", {FaultClass::Other, 501}},
      {"<errorCode>714</errorCode>", {FaultClass::Other, 714}},
      {"<errorCode>-1</errorCode>", {}},
      {"<errorCode>70000</errorCode>", {}},
      {"<errorCode></errorCode>", {}},
      {"<errorDescription>x</errorDescription>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_error_code(c.body), c.fault) << c.body;
}

TEST(UpnpSsdp, TheLocationMustBeALocalGatewayUrl) {
  EXPECT_EQ(read_ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n Location : http://192.168.1.1:5000/d.xml \r\n\r\n"),
            "http://192.168.1.1:5000/d.xml");
  EXPECT_EQ(read_ssdp_location("HTTP/1.1 200 OK\nLOCATION: http://[fe80::1]:5000/desc.xml\n"),
            "http://[fe80::1]:5000/desc.xml");
  EXPECT_FALSE(read_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: http://gateway:5000/d.xml\r\n"));
  EXPECT_FALSE(read_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: https://192.168.1.1/d.xml\r\n"));
  EXPECT_FALSE(read_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: http://8.8.8.8/d.xml\r\n"));
  // Only the first LOCATION line counts.
  EXPECT_FALSE(read_ssdp_location("LOCATION: http://8.8.8.8/\r\nLOCATION: http://10.0.0.1/\r\n"));
  EXPECT_EQ(build_search_request("urn:x"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: urn:x\r\n\r\n");
}

std::string service_block(std::string_view type, std::string_view control) {
  return "<service><serviceType>" + std::string(type) + "</serviceType><controlURL>" + std::string(control) +
         "</controlURL></service>";
}

constexpr std::string_view kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(UpnpDescription, ControlUrlsResolveAgainstTheDescription) {
  constexpr std::string_view kLocation = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    std::string_view control;
    std::optional<std::string_view> resolved;
  };
  const Case cases[] = {
      {"ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {" /ctl/IPConn\n", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/ctl", "http://192.168.1.1:5000/ctl"},
      {"http://192.168.1.2:5000/ctl", std::nullopt},
      {"https://192.168.1.1:5000/ctl", std::nullopt},
      {"/a&amp;lt;b", "http://192.168.1.1:5000/a&lt;b"},
  };
  for (const auto& c : cases) {
    auto service = parse_gateway_description("<root>" + service_block(kIp, c.control) + "</root>", kLocation);
    if (c.resolved) {
      ASSERT_TRUE(service) << c.control;
      EXPECT_EQ(service->control_url, *c.resolved);
      EXPECT_EQ(service->service_type, kIp);
    } else {
      EXPECT_FALSE(service) << c.control;
    }
  }
  // A relative URL under a description at the root, and a description URL
  // that is not http.
  EXPECT_EQ(parse_gateway_description(service_block(kIp, "ctl"), "http://10.0.0.1:80")->control_url,
            "http://10.0.0.1:80/ctl");
  EXPECT_FALSE(parse_gateway_description(service_block(kIp, "ctl"), "https://10.0.0.1/"));
}

TEST(UpnpDescription, WanIpIsPreferredOverAnEarlierWanPpp) {
  const std::string body = "<device><serviceList>" +
                           service_block("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f") +
                           service_block(kPpp, "/ppp") + "<service><serviceType>" + std::string(kIp) +
                           "</serviceType></service>" + service_block(kIp, "/ip") + "</serviceList></device>";
  auto service = parse_gateway_description(body, "http://10.0.0.1:5000/d.xml");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->control_url, "http://10.0.0.1:5000/ip");
  // Without any WANIPConnection the first WANPPPConnection is taken.
  auto ppp = parse_gateway_description(service_block(kPpp, "/p1") + service_block(kPpp, "/p2"), "http://10.0.0.1/");
  ASSERT_TRUE(ppp);
  EXPECT_EQ(ppp->control_url, "http://10.0.0.1/p1");
  EXPECT_FALSE(parse_gateway_description("<service>" + std::string(kIp), "http://10.0.0.1/"));
}

TEST(UpnpSoap, RequestsAreTheSoapEnvelopesTheGatewayExpects) {
  const GatewayService service{std::string(kIp), "http://10.0.0.1/ctl"};
  const auto add = build_add_port_mapping(service, 6699, "10.0.0.2", 3600);
  EXPECT_EQ(add.soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(add.body,
            R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>)"
            R"(<u:AddPortMapping xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)"
            R"(<NewRemoteHost></NewRemoteHost><NewExternalPort>6699</NewExternalPort><NewProtocol>TCP</NewProtocol>)"
            R"(<NewInternalPort>6699</NewInternalPort><NewInternalClient>10.0.0.2</NewInternalClient>)"
            R"(<NewEnabled>1</NewEnabled><NewPortMappingDescription>Brellix</NewPortMappingDescription>)"
            R"(<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>)");
  const auto remove = build_delete_port_mapping(service, 8888);
  EXPECT_NE(remove.body.find("<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                             "<NewRemoteHost></NewRemoteHost><NewExternalPort>8888</NewExternalPort>"
                             "<NewProtocol>TCP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
  const auto query = build_get_external_address(service);
  EXPECT_EQ(query.soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
  EXPECT_NE(query.body.find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                            "</u:GetExternalIPAddress>"),
            std::string::npos);
}

}  // namespace
}  // namespace brellix::upnp
