// The built-in interface documents "en" and "ja": flat maps from interface
// key to text, parsed once on first use from the documents compiled into the
// program. A document that does not parse is a defect of the build and ends
// the process with a fixed message. Safe from any thread; the maps never
// change after the first use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::texts {

using UiDocument = std::map<std::string, std::string, std::less<>>;

// The built-in document of exactly "en" or "ja"; nullptr for any other name.
const UiDocument* builtin_ui_document(std::string_view locale);

// The text of a key in a built-in document, or nothing.
std::optional<std::string_view> admin_text(std::string_view locale, std::string_view key);

}  // namespace brellix::texts
