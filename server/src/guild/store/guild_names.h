// The text rules of guild peering that the guild peer store and the guild
// service share: a peer's server name and the abbreviation a peer announces.
// Pure; any thread.
#pragma once

#include <string_view>

namespace brellix::guild {

// 1 to 63 bytes, each A-Z, a-z, 0-9, '.', '_' or '-'.
bool is_valid_server_name(std::string_view text);

// 1 to 64 bytes of UTF-8, at most 16 characters, without space, double
// quote, brackets, control characters or DEL; "-" (no abbreviation) is not
// one.
bool is_valid_abbreviation(std::string_view text);

}  // namespace brellix::guild
