// The built-in text table behind `Key`: section, key name and the Japanese
// and English texts of every key, in key order. Constant data; safe from any
// thread. Internal to the texts module.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "texts/protocol_text_key.h"

namespace brellix::texts {

struct CatalogueRow {
  std::string_view section;
  std::string_view name;
  std::string_view ja;
  std::string_view en;
};

// The table in two parts, each in a source of its own: the rows of the keys
// before the first help text, then those from it to the last key.
inline constexpr std::size_t kHelpTextsFirst = 322;
extern const std::array<CatalogueRow, kHelpTextsFirst> kLeadingTexts;
extern const std::array<CatalogueRow, kKeyCount - kHelpTextsFirst> kHelpTexts;

inline const CatalogueRow& catalogue_row(std::size_t slot) {
  return slot < kHelpTextsFirst ? kLeadingTexts[slot] : kHelpTexts[slot - kHelpTextsFirst];
}

}  // namespace brellix::texts
