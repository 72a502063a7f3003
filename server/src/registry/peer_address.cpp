#include "registry/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace brellix::registry {

PeerAddress PeerAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  PeerAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

PeerAddress PeerAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  PeerAddress address;
  address.is_v6 = true;
  address.bytes = bytes;
  return address;
}

bool PeerAddress::is_v4_mapped() const {
  if (!is_v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

PeerAddress PeerAddress::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::uint32_t PeerAddress::v4_value() const {
  if (is_v6) return 0;
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

std::string PeerAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

}  // namespace brellix::registry
