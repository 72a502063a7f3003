// The UPnP Internet Gateway Device client: SSDP discovery of the gateway,
// the scan of its device description, the SOAP calls AddPortMapping,
// DeletePortMapping and GetExternalIPAddress, and the classification of
// their faults. It talks only to gateways whose URLs name a private,
// loopback or link-local IP literal over plain http.
// The network goes through `UpnpTransport` (the real one in
// upnp/network.h); every call blocks, so callers run it on the blocking
// pool. Nothing here is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::upnp {

inline constexpr std::string_view kSsdpAddress = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::size_t kRepliesKept = 16;
inline constexpr std::size_t kReplyBytes = 2048;
inline constexpr std::size_t kHttpBodyLimit = 262'144;
inline constexpr std::string_view kMappingDescription = "Brellix";

struct GatewayService {
  std::string service_type;  // unescaped, not trimmed
  std::string control_url;   // absolute http URL on the description's host and port
  bool operator==(const GatewayService&) const = default;
};

struct SoapRequest {
  std::string soap_action;  // the SOAPAction header value, quotes included
  std::string body;
};

struct SoapReply {
  std::uint16_t status = 0;
  std::string body;
};

class UpnpTransport {
 public:
  virtual ~UpnpTransport() = default;
  // One M-SEARCH; the reply texts in arrival order.
  virtual std::vector<std::string> ssdp_search(const std::string& request) const = 0;
  // GET of a description; its body whatever the status, or none.
  virtual std::optional<std::string> fetch_description(const std::string& url) const = 0;
  // POST of a SOAP request; the status and body, or none.
  virtual std::optional<SoapReply> post_soap(const std::string& control_url, const SoapRequest& request) const = 0;
};

enum class FaultClass : std::uint8_t { None, Conflict, Lease, Other };
struct SoapFault {
  FaultClass kind = FaultClass::None;
  std::uint16_t code = 0;
  bool operator==(const SoapFault&) const = default;
};

// --- URLs ------------------------------------------------------------------

// The host of an authority: cut at "#", "/" or "?", a port dropped, brackets
// dropped.
std::string url_host(std::string_view authority);
// "http://" and a host that is an IP literal in 10/8, 127/8, 169.254/16,
// 172.16/12, 192.168/16, fe80::/10, ::1 or fc00::/7.
bool is_local_gateway_url(std::string_view url);

// --- The text scan -----------------------------------------------------------

struct StartTag {
  std::string_view local_name;
  std::size_t after = 0;  // the position after ">"
};
std::optional<StartTag> next_start_tag(std::string_view text, std::size_t position);
std::optional<std::size_t> find_end_tag(std::string_view text, std::size_t position, std::string_view local_name);
std::optional<std::string_view> element_text(std::string_view text, std::string_view local_name);
std::string xml_unescape(std::string_view text);
// Escapes "&" first, then "<", ">", '"' and "'".
std::string xml_escape(std::string_view text);

// --- Discovery -----------------------------------------------------------------

std::string build_search_request(std::string_view target);
// The LOCATION value of an SSDP reply when it is a local gateway URL.
std::optional<std::string> read_ssdp_location(std::string_view reply);
// The first WANIPConnection service, else the first WANPPPConnection one.
std::optional<GatewayService> parse_gateway_description(std::string_view body, std::string_view description_url);
std::optional<GatewayService> discover_gateway(const UpnpTransport& transport);

// --- SOAP -------------------------------------------------------------------------

SoapRequest build_add_port_mapping(const GatewayService& service, std::uint16_t port, std::string_view internal_client,
                                   std::uint32_t lease_seconds);
SoapRequest build_delete_port_mapping(const GatewayService& service, std::uint16_t port);
SoapRequest build_get_external_address(const GatewayService& service);

// The errorCode of a fault body: 718 conflict, 725 lease, another number
// other, none without a readable number.
SoapFault soap_error_code(std::string_view body);

// Success, or the fault (other with code 0 when there was no reply).
std::optional<SoapFault> add_port_mapping(const UpnpTransport& transport, const GatewayService& service,
                                          std::uint16_t port, std::uint32_t internal_address,
                                          std::uint32_t lease_seconds);

struct GatewayAddress {
  std::uint32_t address = 0;
  bool is_public = false;
};
std::optional<GatewayAddress> get_external_address(const UpnpTransport& transport, const GatewayService& service);

// Through an already discovered gateway: true when the mapping is gone (a
// 2xx without fault, or fault 714 "no such entry").
bool delete_port_mapping_at(const UpnpTransport& transport, const GatewayService& service, std::uint16_t port);

}  // namespace brellix::upnp
