#include "upnp/igd.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "reachability/external_address.h"
#include "settings/store/ip_address.h"
#include "support/unicode.h"

namespace brellix::upnp {
namespace {

constexpr std::array<std::string_view, 3> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

constexpr std::string_view kHttp = "http://";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view local_part(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("#/?"));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

bool in_v4(const std::array<std::uint8_t, 16>& b, std::uint8_t a0, std::uint8_t a1, int prefix) {
  const std::uint32_t address = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  const std::uint32_t network = std::uint32_t{a0} << 24 | std::uint32_t{a1} << 16;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

bool is_local_ip(const settings::IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == settings::IpFamily::V4) {
    return in_v4(b, 10, 0, 8) || in_v4(b, 127, 0, 8) || in_v4(b, 169, 254, 16) || in_v4(b, 172, 16, 12) ||
           in_v4(b, 192, 168, 16);
  }
  const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  return loopback || link_local || unique_local;
}

std::string envelope(const GatewayService& service, std::string_view action, std::string_view arguments) {
  std::string body = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                     R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)";
  body.append(action).append(R"( xmlns:u=")").append(xml_escape(service.service_type)).append(R"(">)");
  body.append(arguments).append("</u:").append(action).append("></s:Body></s:Envelope>");
  return body;
}

SoapRequest soap_request(const GatewayService& service, std::string_view action, std::string_view arguments) {
  std::string header = "\"" + service.service_type + "#" + std::string(action) + "\"";
  return SoapRequest{std::move(header), envelope(service, action, arguments)};
}

bool is_success(const SoapReply& reply) { return reply.status >= 200 && reply.status <= 299; }

}  // namespace

std::string url_host(std::string_view authority) {
  std::string_view host = authority.substr(0, authority.find_first_of("#/?"));
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < host.size()) {
    const std::string_view digits = host.substr(colon + 1);
    const std::string_view before = host.substr(0, colon);
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits && (before.ends_with(']') || before.find(':') == std::string_view::npos)) host = before;
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

bool is_local_gateway_url(std::string_view url) {
  if (!url.starts_with(kHttp)) return false;
  auto ip = settings::parse_ip_address(url_host(url.substr(kHttp.size())));
  return ip && is_local_ip(*ip);
}

std::optional<StartTag> next_start_tag(std::string_view text, std::size_t position) {
  while (position < text.size()) {
    const auto open = text.find('<', position);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(open + 1, close - open - 1);
    position = close + 1;
    if (tag.empty() || tag.front() == '!' || tag.front() == '/' || tag.front() == '?' || tag.back() == '/') continue;
    const auto end = std::find_if(tag.begin(), tag.end(), is_space);
    const std::string_view name = tag.substr(0, static_cast<std::size_t>(end - tag.begin()));
    return StartTag{local_part(name), position};
  }
  return std::nullopt;
}

std::optional<std::size_t> find_end_tag(std::string_view text, std::size_t position, std::string_view local_name) {
  while (position < text.size()) {
    const auto open = text.find("</", position);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('>', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (local_part(trim(text.substr(open + 2, close - open - 2))) == local_name) return open;
    position = close + 1;
  }
  return std::nullopt;
}

std::optional<std::string_view> element_text(std::string_view text, std::string_view local_name) {
  std::size_t position = 0;
  while (auto tag = next_start_tag(text, position)) {
    if (tag->local_name == local_name) {
      auto end = find_end_tag(text, tag->after, local_name);
      if (!end) return std::nullopt;
      return text.substr(tag->after, *end - tag->after);
    }
    position = tag->after;
  }
  return std::nullopt;
}

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&apos;");
  return out;
}

std::string build_search_request(std::string_view target) {
  std::string request = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  request.append(kSsdpAddress).append(":").append(std::to_string(kSsdpPort)).append("\r\n");
  request.append("MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ").append(target).append("\r\n\r\n");
  return request;
}

std::optional<std::string> read_ssdp_location(std::string_view reply) {
  std::size_t start = 0;
  while (start <= reply.size()) {
    const auto end = reply.find('\n', start);
    const std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "location")) {
      std::string value(trim(line.substr(colon + 1)));
      if (!is_local_gateway_url(value)) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<GatewayService> parse_gateway_description(std::string_view body, std::string_view description_url) {
  if (!description_url.starts_with(kHttp)) return std::nullopt;
  const std::string_view rest = description_url.substr(kHttp.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::optional<GatewayService> ppp;
  std::size_t position = 0;
  while (auto tag = next_start_tag(body, position)) {
    position = tag->after;
    if (tag->local_name != "service") continue;
    auto end = find_end_tag(body, tag->after, "service");
    // Without an end tag no later block can close either.
    if (!end) break;
    const std::string_view block = body.substr(tag->after, *end - tag->after);
    position = *end + 2;
    auto type_text = element_text(block, "serviceType");
    std::string service_type = xml_unescape(type_text.value_or(""));
    const bool ip = service_type.find(":WANIPConnection:") != std::string::npos;
    const bool is_ppp = service_type.find(":WANPPPConnection:") != std::string::npos;
    if (!ip && !is_ppp) continue;
    auto control_text = element_text(block, "controlURL");
    if (!control_text) continue;
    const std::string control = std::string(trim(xml_unescape(*control_text)));
    std::string resolved;
    if (control.starts_with(kHttp) || control.starts_with("https://")) {
      resolved = control;
    } else if (control.starts_with('/')) {
      resolved = std::string(kHttp).append(authority).append(control);
    } else {
      resolved = std::string(kHttp).append(authority).append(path.substr(0, path.rfind('/') + 1)).append(control);
    }
    if (!resolved.starts_with(kHttp)) continue;
    if (!iequals(authority_of(std::string_view(resolved).substr(kHttp.size())), authority)) continue;
    GatewayService service{std::move(service_type), std::move(resolved)};
    if (ip) return service;
    if (!ppp) ppp = std::move(service);
  }
  return ppp;
}

std::optional<GatewayService> discover_gateway(const UpnpTransport& transport) {
  for (const auto target : kSearchTargets) {
    for (const auto& reply : transport.ssdp_search(build_search_request(target))) {
      auto location = read_ssdp_location(reply);
      if (!location) continue;
      auto body = transport.fetch_description(*location);
      if (!body) continue;
      if (auto service = parse_gateway_description(*body, *location)) return service;
    }
  }
  return std::nullopt;
}

SoapRequest build_add_port_mapping(const GatewayService& service, std::uint16_t port, std::string_view internal_client,
                                   std::uint32_t lease_seconds) {
  const std::string number = std::to_string(port);
  std::string arguments = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + number +
                          "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + number +
                          "</NewInternalPort><NewInternalClient>";
  arguments.append(internal_client).append("</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>");
  arguments.append(xml_escape(kMappingDescription)).append("</NewPortMappingDescription><NewLeaseDuration>");
  arguments.append(std::to_string(lease_seconds)).append("</NewLeaseDuration>");
  return soap_request(service, "AddPortMapping", arguments);
}

SoapRequest build_delete_port_mapping(const GatewayService& service, std::uint16_t port) {
  const std::string arguments = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
                                "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
  return soap_request(service, "DeletePortMapping", arguments);
}

SoapRequest build_get_external_address(const GatewayService& service) {
  return soap_request(service, "GetExternalIPAddress", "");
}

SoapFault soap_error_code(std::string_view body) {
  auto text = element_text(body, "errorCode");
  if (!text) return {};
  std::string_view digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return {};
  if (code == 718) return {FaultClass::Conflict, code};
  if (code == 725) return {FaultClass::Lease, code};
  return {FaultClass::Other, code};
}

std::optional<SoapFault> add_port_mapping(const UpnpTransport& transport, const GatewayService& service,
                                          std::uint16_t port, std::uint32_t internal_address,
                                          std::uint32_t lease_seconds) {
  auto reply = transport.post_soap(
      service.control_url,
      build_add_port_mapping(service, port, reachability::format_ipv4(internal_address), lease_seconds));
  if (!reply) return SoapFault{FaultClass::Other, 0};
  const SoapFault fault = soap_error_code(reply->body);
  if (is_success(*reply) && fault.kind == FaultClass::None) return std::nullopt;
  if (fault.kind == FaultClass::None) return SoapFault{FaultClass::Other, 0};
  return fault;
}

std::optional<GatewayAddress> get_external_address(const UpnpTransport& transport, const GatewayService& service) {
  auto reply = transport.post_soap(service.control_url, build_get_external_address(service));
  if (!reply || !is_success(*reply) || soap_error_code(reply->body).kind != FaultClass::None) return std::nullopt;
  auto text = element_text(reply->body, "NewExternalIPAddress");
  if (!text) return std::nullopt;
  auto address = reachability::parse_ipv4(trim(*text));
  if (!address) return std::nullopt;
  return GatewayAddress{*address, reachability::is_public_ipv4(*address)};
}

bool delete_port_mapping_at(const UpnpTransport& transport, const GatewayService& service, std::uint16_t port) {
  auto reply = transport.post_soap(service.control_url, build_delete_port_mapping(service, port));
  if (!reply) return false;
  const SoapFault fault = soap_error_code(reply->body);
  if (fault.code == 714) return true;
  return is_success(*reply) && fault.kind == FaultClass::None;
}

}  // namespace brellix::upnp
