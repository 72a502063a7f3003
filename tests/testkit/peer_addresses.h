// Peer addresses from their texts, for tests: a dotted IPv4 or an IPv6 text,
// without port; nothing when the text reads as neither.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/peer_address.h"
#include "session_command/peer_address.h"

namespace brellix::testing {

inline std::optional<registry::PeerAddress> registry_address(std::string_view text) {
  return support::parse_ip_address(text);
}

inline std::optional<session_command::PeerAddress> session_address(std::string_view text, std::uint16_t port) {
  const std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return session_command::PeerAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return session_command::PeerAddress::v6(bytes, port);
  return std::nullopt;
}

}  // namespace brellix::testing
