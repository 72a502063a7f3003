#include "session_command/peer_address.h"


#include <algorithm>
#include <cstring>

#include "session_command/peer_endpoint.h"
#include "support/ip_address.h"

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
  // The support library writes the same text (an IPv4 address without a
  // formatted print).
  support::IpAddress address;
  address.family = family == Family::V6 ? support::IpFamily::V6 : support::IpFamily::V4;
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return support::format_ip_address(address);
}

}  // namespace brellix::session_command
