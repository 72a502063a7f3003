// One client listener endpoint: the port and the address it binds.
// A plain value.
#pragma once

#include <cstdint>

#include "registry/peer_address.h"

namespace brellix::registry {

struct ListenerEndpoint {
  std::uint16_t port = 0;
  PeerAddress address;  // an IPv4 address and its IPv4-mapped form differ
  friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

}  // namespace brellix::registry
