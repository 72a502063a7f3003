// An IP address (IPv4 or IPv6, bytes in network order) and its one reader
// of text, with the standard text forms: dotted decimal without leading
// zeros for IPv4, RFC 4291 text for IPv6 (written in the compressed RFC 5952
// form). Every part of the server that reads an address from text reads it
// here; the remote address of a connection is one too, compared in its
// canonical form (an IPv4-mapped address stands for its IPv4 address).
// Pure values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::support {

enum class IpFamily : std::uint8_t { V4, V6 };

struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  std::size_t size() const { return family == IpFamily::V4 ? 4 : 16; }
  bool is_v6() const { return family == IpFamily::V6; }
  bool is_unspecified() const;
  // An IPv6 address of the form ::ffff:a.b.c.d (its IPv4 address in bytes 12..15).
  bool is_v4_mapped() const;
  // The IPv4 address of an IPv4-mapped address; every other address as is.
  IpAddress canonical() const;
  // The IPv4 address as a 32-bit number (first byte highest); 0 for IPv6.
  std::uint32_t v4_value() const;
  // format_ip_address(*this).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// One address text and nothing around it: no zone, brackets, port, network,
// spaces or NUL. IPv4 is exactly four decimal parts without leading zeros;
// IPv6 is RFC 4291 text, "::" and a dotted IPv4 tail allowed.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// The system's text form (an IPv4-compatible or -mapped IPv6 address with a
// dotted tail).
std::string format_ip_address(const IpAddress& address);

}  // namespace brellix::support
