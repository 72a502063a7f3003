// The address of a connection's peer (or local end) as commands and event
// lines carry it: IPv4 or IPv6 bytes and a port. A plain value with no
// networking headers, so that records that carry it stay light.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::session_command {

struct PeerAddress {
  enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four
  std::uint16_t port = 0;

  static PeerAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static PeerAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port);

  // "192.0.2.7" or "2001:db8::1": no brackets, no port.
  std::string ip_text() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace brellix::session_command
