#include "features/peering/name_filters.h"

namespace brellix::features {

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

bool find_nick_ignore_case(const std::vector<std::string>& names, std::string_view key) {
  for (const auto& name : names) {
    if (is_valid_list_name(name) && ascii_name_key(name) == key) return true;
  }
  return false;
}

}  // namespace brellix::features
