// The two checks of the OpenNap listener endpoint list before it is stored
// or bound: every stored endpoint must become a bind address (all or
// nothing), and the bind addresses must be a non-empty list without
// repeats. Each caller reports a failure in its own words.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/store/ip_address.h"

namespace brellix::settings {

struct StoredListenerEndpoint {
  std::string address;  // an IP address text; host names are refused
  std::uint16_t port = 0;
};

// The bind addresses in the endpoints' order; none when any address text
// is not an IP address or any port is 0.
std::optional<std::vector<SocketEndpoint>> parse_listener_bind_addresses(std::span<const StoredListenerEndpoint> endpoints);

struct ListenerEndpointListError {
  enum class Kind : std::uint8_t { Empty, Duplicate };
  Kind kind = Kind::Empty;
  SocketEndpoint repeated;  // Duplicate: the first address that repeats an earlier one
};

// The list unchanged, or Empty, or Duplicate naming the first repeat. The
// same IP address on two ports, or one port on an IPv4 and an IPv6
// address, is no repeat.
std::expected<std::vector<SocketEndpoint>, ListenerEndpointListError> validate_listener_endpoints(
    std::vector<SocketEndpoint> endpoints);

}  // namespace brellix::settings
