// Filters over lists of user, channel and host names that arrive from
// outside (linked servers, guild peers, stored settings): validity of a list
// name and lookups by the ASCII key. Pure; the caller owns and locks the
// lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brellix::features {

// 1 to 32 bytes without NUL, LF or CR.
bool is_valid_list_name(std::string_view name);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_name_key(std::string_view name);

// Whether a valid name of the list has the ASCII key.
bool find_nick_ignore_case(const std::vector<std::string>& names, std::string_view key);

}  // namespace brellix::features
