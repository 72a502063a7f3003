// Tables of the CP932 codec, generated from the WHATWG jis0208 index by
// scripts/gen_cp932_tables.js. Internal to common/encoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brellix::encoding::detail {

inline constexpr std::size_t kJis0208Pointers = 11280;
inline constexpr std::size_t kEncodeBlockCount = 99;

// Code point of each pointer of the index; 0 where it has none.
extern const std::uint16_t kJis0208Decode[kJis0208Pointers];
// Encoder: block of each 256-code-point page (0: nothing mapped), and per
// block the two output bytes (lead << 8 | trail) of each code point, or 0.
extern const std::uint8_t kEncodePage[256];
extern const std::uint16_t kEncodeBlocks[kEncodeBlockCount][256];

}  // namespace brellix::encoding::detail
