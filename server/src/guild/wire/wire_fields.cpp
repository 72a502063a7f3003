#include "guild/wire/wire_fields.h"

#include <algorithm>
#include <array>

#include "guild/store/guild_names.h"
#include "guild/wire/guild_wire.h"

namespace brellix::guild::wire {

std::optional<std::uint64_t> parse_wire_number(std::string_view field, std::uint64_t max) {
  if (field.empty() || (field.size() > 1 && field.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > max) return std::nullopt;
  return value;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {
bool printable(char c) { return c >= 0x21 && c <= 0x7e; }
}  // namespace

bool is_printable_token(std::string_view text) {
  return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), printable);
}
bool is_capability_text(std::string_view text) { return is_printable_token(text); }
bool is_cookie(std::string_view text) { return text.size() <= 32 && std::all_of(text.begin(), text.end(), printable); }
bool is_wire_abbreviation(std::string_view text) { return text == "-" || guild::is_valid_abbreviation(text); }

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_valid_server_name(std::string_view text) { return guild::is_valid_server_name(text); }
bool is_valid_abbreviation(std::string_view text) { return guild::is_valid_abbreviation(text); }

bool is_valid_guild_token(std::string_view text) { return features::is_valid_guild_token(text); }

namespace {
constexpr std::array<std::string_view, 5> kLevelNames = {"Leech", "User", "Moderator", "Admin", "Elite"};
}

std::optional<std::uint8_t> parse_user_level(std::string_view name) {
  for (std::uint8_t level = 0; level < kLevelNames.size(); ++level) {
    if (kLevelNames[level] == name) return level;
  }
  return std::nullopt;
}

std::string_view user_level_name(std::uint8_t level) { return kLevelNames[std::min<std::size_t>(level, 4)]; }

}  // namespace brellix::guild::wire
