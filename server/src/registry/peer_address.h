// The remote address of a connection as the registry keeps it: the one IP
// address type, compared in its canonical form by the per-address limit
// (an IPv4-mapped IPv6 address stands for its IPv4 address).
#pragma once

#include "support/ip_address.h"

namespace brellix::registry {

using PeerAddress = support::IpAddress;

}  // namespace brellix::registry
