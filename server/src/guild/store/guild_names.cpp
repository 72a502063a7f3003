#include "guild/store/guild_names.h"

#include <algorithm>
#include <cstddef>

#include "support/unicode.h"

namespace brellix::guild {

bool is_valid_server_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_valid_abbreviation(std::string_view text) {
  if (text.empty() || text.size() > 64 || text == "-" || !support::is_valid_utf8(text)) return false;
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return false;
    const char32_t c = *code_point;
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '(' || c == ')') return false;
    ++characters;
  }
  return characters <= 16;
}

}  // namespace brellix::guild
