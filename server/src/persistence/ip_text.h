// Canonical text of an IPv6 address or network, as ban addresses are keyed,
// and of one IPv4 or IPv6 address (the LAN address of a linked server).
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/ip_address.h"

namespace brellix::persistence {

// Trims Unicode white space, then reads an IPv6 address (RFC 4291 text, "::"
// and a dotted IPv4 tail allowed, no zone or brackets) or such an address,
// "/" and a prefix length 0..128. Returns the RFC 5952 form (the network
// address with host bits cleared for a network), or nullopt; IPv4 text is
// never accepted.
std::optional<std::string> canonical_ip_text(std::string_view text);

// One address and nothing around it (no trimming, network, zone or
// brackets): IPv4 dotted decimal (four decimal parts) or IPv6 RFC 4291
// text. Returns dotted decimal for IPv4 and the RFC 5952 form for IPv6 (an
// IPv4-mapped address as "::ffff:" and a dotted tail), or nullopt.
std::optional<std::string> canonical_address_text(std::string_view text);
// The same form of an address already read.
std::string canonical_address_text(const support::IpAddress& address);

}  // namespace brellix::persistence
