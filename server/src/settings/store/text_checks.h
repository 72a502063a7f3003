// Small checks on settings texts shared by the setters, the save and the
// role labels. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace brellix::settings {

// A code point below U+0020 or from U+007F to U+009F. Text that is not valid
// UTF-8 counts as holding one.
bool has_control_character(std::string_view text);

// The number of Unicode scalar values (bytes for invalid UTF-8).
std::size_t character_count(std::string_view text);

}  // namespace brellix::settings
