#include "settings/settings_enums.h"

namespace brellix::settings {

std::string expected_list(std::span<const std::string_view> entries) {
  std::string out;
  if (entries.size() == 1) {
    out.append("`").append(entries[0]).append("`");
  } else if (entries.size() == 2) {
    out.append("`").append(entries[0]).append("` or `").append(entries[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append("`").append(entries[i]).append("`");
    }
  }
  return out;
}

std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `";
  out.append(word).append("`, expected ").append(expected_list(words));
  return out;
}

}  // namespace brellix::settings
