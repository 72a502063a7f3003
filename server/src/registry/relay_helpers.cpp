#include "registry/relay_helpers.h"

namespace brellix::registry {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_valid_list_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 &&
         name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

bool list_contains_valid_name(const std::vector<std::string>* list, std::string_view name) {
  if (!list || !is_valid_list_name(name)) return false;
  std::string wanted = ascii_lower(name);
  for (const auto& entry : *list) {
    if (is_valid_list_name(entry) && ascii_lower(entry) == wanted) return true;
  }
  return false;
}

}  // namespace brellix::registry
