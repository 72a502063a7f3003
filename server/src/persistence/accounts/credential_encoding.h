// The slavanap-encoded credential: the MD5-derived text that other OpenNap
// servers exchange instead of a password, and what accounts imported from or
// synchronised with them store a hash of. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace brellix::persistence {

// 15 to 24 characters of a-p. Never fails; the empty password included.
std::string slavanap_encode_password(std::string_view password);

}  // namespace brellix::persistence
