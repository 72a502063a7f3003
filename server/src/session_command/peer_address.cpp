#include "session_command/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "session_command/peer_endpoint.h"

namespace brellix::session_command {

PeerAddress peer_address_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return PeerAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, endpoint.port());
  }
  auto bytes = address.to_v6().to_bytes();
  std::array<std::uint8_t, 16> octets{};
  std::copy(bytes.begin(), bytes.end(), octets.begin());
  return PeerAddress::v6(octets, endpoint.port());
}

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

std::string PeerAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  int family_code = family == Family::V6 ? AF_INET6 : AF_INET;
  if (inet_ntop(family_code, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace brellix::session_command
