#include "settings/store/text_checks.h"

#include "support/unicode.h"

namespace brellix::settings {

bool has_control_character(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto cp = support::next_code_point(text, offset);
    if (!cp) return true;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

std::size_t character_count(std::string_view text) {
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < text.size()) {
    if (!support::next_code_point(text, offset)) return text.size();
    ++count;
  }
  return count;
}

}  // namespace brellix::settings
