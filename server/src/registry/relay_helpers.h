// Name-list tests of the relayed channel commands under the channel-and-user
// name rule (1 to 32 bytes, no NUL, LF or CR, compared after ASCII
// lower-casing).
// Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brellix::registry {

bool is_valid_list_name(std::string_view name);
// The name is valid and a valid entry equals it ignoring ASCII case.
bool list_contains_valid_name(const std::vector<std::string>* list, std::string_view name);

}  // namespace brellix::registry
