#include "support/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brellix::support {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.family = IpFamily::V6;
  address.bytes = bytes;
  return address;
}

bool IpAddress::is_unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size()),
                     [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_v4_mapped() const {
  return family == IpFamily::V6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

IpAddress IpAddress::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::uint32_t IpAddress::v4_value() const {
  if (family != IpFamily::V4) return 0;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::string IpAddress::text() const { return format_ip_address(*this); }

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  // glibc's IPv4 reader takes exactly four decimal parts and refuses leading
  // zeros; its IPv6 reader takes RFC 4291 text with an IPv4 tail.
  if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
    address.family = IpFamily::V4;
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
    address.family = IpFamily::V6;
    return address;
  }
  return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    // Dotted decimal as inet_ntop writes it, without its formatted print:
    // every login and logout writes its client's address several times.
    char text[16];
    char* end = text;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) *end++ = '.';
      const unsigned value = address.bytes[i];
      if (value >= 100) *end++ = static_cast<char>('0' + value / 100);
      if (value >= 10) *end++ = static_cast<char>('0' + value / 10 % 10);
      *end++ = static_cast<char>('0' + value % 10);
    }
    return std::string(text, static_cast<std::size_t>(end - text));
  }
  char buffer[INET6_ADDRSTRLEN];
  const int family = address.family == IpFamily::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

}  // namespace brellix::support
