#include "handlers/name_filters.h"

#include <utility>

#include "support/unicode.h"

namespace brellix::handlers {

bool is_valid_list_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::string ascii_name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string lowercase_name_key(std::string_view name) {
  auto lower = support::lowercase_utf8(name);
  return lower ? std::move(*lower) : std::string(name);
}

bool find_nick_ignore_case(const std::vector<std::string>& names, std::string_view key) {
  for (const auto& name : names) {
    if (is_valid_list_name(name) && ascii_name_key(name) == key) return true;
  }
  return false;
}

bool retain_new_valid_names(std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
  bool dropped_invalid = false;
  std::erase_if(names, [&](const std::string& name) {
    if (!is_valid_list_name(name)) {
      dropped_invalid = true;
      return true;
    }
    return !seen.insert(ascii_name_key(name)).second;
  });
  return dropped_invalid;
}

std::vector<std::string> collect_distinct_lowercase_names(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    if (name == "-") continue;
    auto key = lowercase_name_key(name);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace brellix::handlers
