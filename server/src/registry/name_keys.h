// Whether an optional user name and a user name stand for the same user:
// the share store's exempt name and guild peering's visible names compare
// by it. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brellix::registry {

// True when the first name is present and both names have the same name
// key; an absent name never matches, not even an empty second name.
bool name_keys_equal(const std::optional<std::string>& first, std::string_view second);

}  // namespace brellix::registry
