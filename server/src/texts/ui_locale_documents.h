// The built-in interface locale documents as compiled into the program: the
// name of each ("en", "ja") and its JSON text, checked to parse when the build
// is configured. Constant data; safe from any thread. Internal to the texts
// module: everything else reads them through ui_locale.h.
#pragma once

#include <array>
#include <string_view>

namespace brellix::texts {

struct EmbeddedUiDocument {
  std::string_view locale;
  std::string_view json;
};

extern const std::array<EmbeddedUiDocument, 2> kEmbeddedUiDocuments;

}  // namespace brellix::texts
