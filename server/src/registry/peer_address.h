// The remote address of a connection (IPv4 or IPv6, bytes in network
// order) with the canonical form the per-address limit compares: an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for its IPv4 address.
// A plain value; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::registry {

struct PeerAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  static PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static PeerAddress v6(const std::array<std::uint8_t, 16>& bytes);

  bool is_v4_mapped() const;
  // The IPv4 address of an IPv4-mapped address; every other address as is.
  PeerAddress canonical() const;
  // The IPv4 address as a 32-bit number (first byte highest); 0 for IPv6.
  std::uint32_t v4_value() const;
  std::string text() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace brellix::registry
