// Field values of link messages: the number readers every link message
// reader shares (each with its own accepted form and its answer for a bad
// field), the quoted-field writer, the re-encoding of a payload's leading
// text between the two text modes, and the cut of a payload after its first
// fields. The text check of identity texts and imported names is the
// linked-server store's `check_link_name_text`.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "links/codec/link_frames.h"

namespace brellix::links {

// ASCII "A" to "Z" lowered; every other byte as it is.
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower_ascii_text(std::string_view text);

// One optional "+" or "-", then one or more digits; signed 64-bit. 0 for
// anything else, overflow included.
std::int64_t parse_decimal_i64(std::string_view text);
// The same form, telling a refused text apart from 0 (level fields refuse to 1).
std::optional<std::int64_t> try_parse_decimal_i64(std::string_view text);
// The low 32 bits of what `parse_decimal_i64` accepts ("-1" is 4294967295).
std::uint32_t parse_decimal_u32(std::string_view text);
// Field `index` read as `parse_decimal_i64` reads it, when the field exists
// and the value fits 32 bits.
std::optional<std::int32_t> parse_field_i32(std::span<const std::string> fields, std::size_t index);
// One optional sign; "$", "0x", "0X", "x" or "X" and hexadecimal digits, or
// decimal digits. Decimal: signed 64-bit. Unsigned hexadecimal: any value
// below 2^64 as its 64-bit pattern. With "-": magnitude at most 2^63.
std::optional<std::int64_t> parse_link_integer(std::string_view text);

// Appends the text as it is when it is non-empty and holds no space, else in
// double quotes. Inner quotes are not escaped; the caller writes the space
// before it.
void push_quoted_field(std::string& payload, std::string_view text);

// The first `prefix_length` bytes decoded in `source` and encoded in
// `target`, followed by the rest unchanged; a copy when the modes agree.
// Nothing when the prefix is longer than the payload or does not convert.
std::optional<std::string> recode_payload_prefix(std::string_view payload, LinkTextMode source,
                                                 std::size_t prefix_length, LinkTextMode target);

}  // namespace brellix::links
