// Field rules shared by the guild decoder and encoder. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::guild::wire {

// Unsigned decimal without sign or leading zero, at most `max`.
std::optional<std::uint64_t> parse_wire_number(std::string_view field, std::uint64_t max);
// Exactly `length` characters 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t length);
// 1 to 255 bytes, each 0x21 to 0x7E.
bool is_printable_token(std::string_view text);
bool is_capability_text(std::string_view text);
// 0 to 32 bytes, each 0x21 to 0x7E.
bool is_cookie(std::string_view text);
// "-" or an abbreviation.
bool is_wire_abbreviation(std::string_view text);
// A byte below 0x20 or DEL.
bool has_control(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace brellix::guild::wire
