// Strict conversion between UTF-8 and code page 932, following the Shift_JIS
// decoder and encoder of the WHATWG Encoding Standard without replacement and
// without byte-order-mark handling: what cannot be converted is an error, and
// the caller decides (skip a recipient, refuse a setting, reject a payload).
//
// The user-defined area (lead bytes 0xF0-0xF9) decodes to U+E000-U+E757 and
// is never encoded back; U+00A5 encodes as 0x5C, U+203E as 0x7E and U+2212 as
// the bytes of U+FF0D. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brellix::encoding {

enum class Cp932Error : std::uint8_t {
  InvalidCp932,          // "input is not valid CP932"
  UnrepresentableCp932,  // "text contains a character that CP932 cannot represent"
  InputTooLarge,         // "input is too large to encode"
};
std::string_view describe(Cp932Error error);

// CP932 bytes to UTF-8 text; no partial text on failure.
std::expected<std::string, Cp932Error> decode_cp932(std::string_view bytes);

// UTF-8 text to CP932 bytes, allocated once with the worst-case capacity.
// Malformed UTF-8 cannot be represented either and is refused as
// UnrepresentableCp932.
std::expected<std::string, Cp932Error> encode_cp932(std::string_view text);

// The worst-case CP932 length of a UTF-8 text of `utf8_length` bytes: the
// length + 1; nothing when that overflows.
std::expected<std::size_t, Cp932Error> cp932_max_encoded_length(std::size_t utf8_length);

// Encodes into caller storage of at least `cp932_max_encoded_length` bytes
// and returns the number of bytes written. Lets a caller encode straight into
// a shared payload buffer.
std::expected<std::size_t, Cp932Error> encode_cp932_into(std::string_view text,
                                                         std::span<std::uint8_t> out);

}  // namespace brellix::encoding
