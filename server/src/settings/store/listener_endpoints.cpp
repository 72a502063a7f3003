#include "settings/store/listener_endpoints.h"

#include <unordered_set>

namespace brellix::settings {
namespace {

struct EndpointHash {
  std::size_t operator()(const SocketEndpoint& endpoint) const {
    std::size_t hash = std::hash<std::uint16_t>{}(endpoint.port) ^ (endpoint.address.family == IpFamily::V6 ? 0x9e37u : 0);
    for (std::size_t i = 0; i < endpoint.address.size(); ++i) hash = hash * 131 + endpoint.address.bytes[i];
    return hash;
  }
};

}  // namespace

std::optional<std::vector<SocketEndpoint>> parse_listener_bind_addresses(std::span<const StoredListenerEndpoint> endpoints) {
  std::vector<SocketEndpoint> out;
  out.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    auto address = parse_ip_address(endpoint.address);
    if (!address || endpoint.port == 0) return std::nullopt;
    out.push_back(SocketEndpoint{*address, endpoint.port});
  }
  return out;
}

std::expected<std::vector<SocketEndpoint>, ListenerEndpointListError> validate_listener_endpoints(
    std::vector<SocketEndpoint> endpoints) {
  if (endpoints.empty()) return std::unexpected(ListenerEndpointListError{});
  std::unordered_set<SocketEndpoint, EndpointHash> seen(endpoints.size());
  for (const auto& endpoint : endpoints) {
    if (!seen.insert(endpoint).second) {
      return std::unexpected(ListenerEndpointListError{ListenerEndpointListError::Kind::Duplicate, endpoint});
    }
  }
  return endpoints;
}

}  // namespace brellix::settings
