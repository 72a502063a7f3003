// Canonical form of the words of shared file names, the keys under which the
// share store indexes them: full-width Latin letters and digits fold to ASCII,
// ASCII letters to lower case, and words with characters outside the Japanese
// and ASCII repertoire are refused. Both take and give CP932 bytes.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brellix::protocol {

enum class KeywordError : std::uint8_t {
  Empty = 0,                 // no bytes
  InvalidEncoding = 1,       // not exact CP932
  UnsupportedCharacter = 2,  // a character outside the allowed classes
};

// Full-width digits and letters (U+FF10-19, U+FF21-3A, U+FF41-5A) replaced by
// their ASCII forms. Input that does not decode, holds none of them, or does
// not encode again is returned unchanged. Never fails.
std::string fold_fullwidth_alphanumerics(std::string_view cp932);

// The canonical keyword bytes: exact CP932 whose characters are all allowed,
// with ASCII letters lower-cased.
std::expected<std::string, KeywordError> canonical_keyword_bytes(std::string_view cp932);

}  // namespace brellix::protocol
