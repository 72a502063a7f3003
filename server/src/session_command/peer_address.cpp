#include "session_command/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace brellix::session_command {

PeerAddress PeerAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  PeerAddress address;
  address.family = Family::V4;
  std::memcpy(address.bytes.data(), octets.data(), 4);
  address.port = port;
  return address;
}

PeerAddress PeerAddress::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
  PeerAddress address;
  address.family = Family::V6;
  address.bytes = octets;
  address.port = port;
  return address;
}

std::optional<PeerAddress> PeerAddress::parse_ip(std::string_view text, std::uint16_t port) {
  std::string copy(text);
  std::array<std::uint8_t, 16> buffer{};
  if (inet_pton(AF_INET, copy.c_str(), buffer.data()) == 1) {
    return v4({buffer[0], buffer[1], buffer[2], buffer[3]}, port);
  }
  if (inet_pton(AF_INET6, copy.c_str(), buffer.data()) == 1) return v6(buffer, port);
  return std::nullopt;
}

std::string PeerAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  int family_code = family == Family::V6 ? AF_INET6 : AF_INET;
  if (inet_ntop(family_code, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace brellix::session_command
