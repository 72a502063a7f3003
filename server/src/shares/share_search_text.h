// What the share search's statement and its mirrored pages both read of a
// keyword: its code points and the texts a LIKE looks for it as. For the
// share search's own sources only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::shares::detail {

inline constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Code points of a text; a byte that does not start a valid sequence
// comes out as 0x110000 + byte and goes back out as that byte.
std::vector<char32_t> code_points(std::string_view text);

bool is_ascii_alnum(char32_t cp);

// The texts a keyword is looked for as: its katakana variants, each as
// written, lowered and widened, and raised and widened; each text once.
std::vector<std::string> like_candidates(std::string_view keyword);
// The same texts of a keyword made of ASCII letters and digits alone, built
// straight from its bytes: the keyword, then its full-width forms lowered
// and raised (one form when it has no letter).
std::vector<std::string> alnum_like_candidates(std::string_view keyword);

}  // namespace brellix::shares::detail
