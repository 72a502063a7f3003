// Ban masks, keys and matching: how a ban target typed by an operator, sent
// by a linked server or read from an import becomes the two keys a ban is
// stored under, and how a user name or an address is tested against a ban.
// The key "*" means the side is not part of the ban and never matches.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brellix::persistence {

enum class BanSide : std::uint8_t { Name, Address };

struct BanMaskKeys {
  std::string name_key;
  std::string address_key;
  bool operator==(const BanMaskKeys&) const = default;
};

// The full Unicode lower-case mapping of a whole text, with context (a
// capital sigma that ends a word becomes the final sigma). Text that is not
// valid UTF-8 folds its ASCII letters only.
std::string lowercase_whole_text(std::string_view text);

// "name!address", an address alone or a name alone; trimmed, lower-cased.
BanMaskKeys parse_ban_mask(std::string_view mask);

// nullopt, empty or "*" give "*"; an address side of "*.*", "*.*.*" or
// "*.*.*.*" gives "*", an IPv6 address or network its canonical text.
std::string normalize_ban_key(std::optional<std::string_view> value, BanSide side);

// A SQLite GLOB pattern for a listing filter: "*" without one; otherwise the
// lower-cased filter with "[" and "]" made literal.
std::string ban_glob_pattern(std::optional<std::string_view> filter);

// "*" (any run) and "?" (one code point) over text already folded to code
// points; greedy with backtracking to the last star.
bool code_point_wildcard_match(std::u32string_view text, std::u32string_view pattern);

// Case-insensitive "*" and "?" match; a text or a pattern of exactly "*"
// never matches.
bool wildcard_match(std::string_view text, std::string_view pattern);

// An IPv6 ban value matches by prefix, an IPv4 range "a-b" by numeric order,
// anything else as a wildcard pattern.
bool ban_address_matches(std::string_view address, std::string_view ban_value);

}  // namespace brellix::persistence
