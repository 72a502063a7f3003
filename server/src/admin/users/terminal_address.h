// The address text the administration shows for one live terminal (the
// console's whois terminals and the online-user rows): dotted IPv4, or the
// RFC 5952 text of an IPv6 address; an unspecified address shows nothing.
#pragma once

#include <optional>
#include <string>

#include "registry/peer_address.h"

namespace brellix::admin {

// An IPv4-mapped IPv6 address shows as the IPv4 address it carries.
std::optional<std::string> terminal_address_text(const registry::PeerAddress& address);

}  // namespace brellix::admin
