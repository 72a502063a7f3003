// An IP address (IPv4 or IPv6, bytes in network order) and a socket address,
// with the standard text forms: dotted decimal without leading zeros for
// IPv4, RFC 4291 text for IPv6 (written in the compressed RFC 5952 form).
// Pure values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::settings {

enum class IpFamily : std::uint8_t { V4, V6 };

struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::size_t size() const { return family == IpFamily::V4 ? 4 : 16; }
  bool is_unspecified() const;
  bool operator==(const IpAddress&) const = default;
};

// One address text and nothing around it: no zone, brackets, port or spaces.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::string format_ip_address(const IpAddress& address);

struct SocketEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

}  // namespace brellix::settings
