// One pass over a list of names that keeps the first occurrence of each:
// the role keys of the stored settings document, the role keys that the
// settings store checks against accounts, and the channel name lists of an
// import. The caller lower-cases the names first and keeps one set for the
// whole list. Pure; any thread (the set is the caller's).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace brellix::persistence {

// The name when `seen` did not hold it yet (it joins the set); none when it
// did, the set unchanged.
std::optional<std::string> keep_unseen_name(std::unordered_set<std::string>& seen, std::string_view name);
// The same, the kept name answered as a JSON string value.
std::optional<nlohmann::json> keep_unseen_name_value(std::unordered_set<std::string>& seen, std::string_view name);

}  // namespace brellix::persistence
