// The built-in text table behind `Key`: section, key name and the Japanese
// and English texts of every key, in key order. Constant data; safe from any
// thread. Internal to the texts module.
#pragma once

#include <array>
#include <string_view>

#include "texts/protocol_text_key.h"

namespace brellix::texts {

struct CatalogueRow {
  std::string_view section;
  std::string_view name;
  std::string_view ja;
  std::string_view en;
};

extern const std::array<CatalogueRow, kKeyCount> kCatalogue;

}  // namespace brellix::texts
