// The IP address the settings hold (the server's one address value and its
// reader of text) and a socket address. Pure values; safe from any thread.
#pragma once

#include <cstdint>

#include "support/ip_address.h"

namespace brellix::settings {

using support::format_ip_address;
using support::IpAddress;
using support::IpFamily;
using support::parse_ip_address;

struct SocketEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const SocketEndpoint&) const = default;
};

}  // namespace brellix::settings
