// Unicode helpers over ICU: strict UTF-8 validation, per-code-point full case
// mapping without context (U+0130 lower-cases to U+0069 U+0307; no final-sigma
// rule), and White_Space trimming and splitting. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at offset and advances offset past it; nullopt on
// malformed input or at the end, with offset left where it was.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& offset);
// A surrogate or a value past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The bytes read leniently as UTF-8: valid text unchanged, and one U+FFFD for
// each byte at which no well-formed sequence starts. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);

// Full lower- and upper-case mapping of one code point (may yield several).
std::u32string full_lowercase(char32_t code_point);
std::u32string full_uppercase(char32_t code_point);

// The same applied code point by code point to valid UTF-8 text; nullopt when
// the input is not valid UTF-8.
std::optional<std::string> lowercase_utf8(std::string_view utf8);
std::optional<std::string> uppercase_utf8(std::string_view utf8);

// Unicode White_Space property.
bool is_white_space(char32_t code_point);
// Trim and split on White_Space; invalid UTF-8 is returned or split as is
// only at ASCII whitespace.
std::string_view trim_white_space(std::string_view utf8);
std::vector<std::string_view> split_white_space(std::string_view utf8);
// The first word split_white_space would give (empty when it gives none),
// found without splitting the rest.
std::string_view first_white_space_word(std::string_view utf8);

}  // namespace brellix::support
