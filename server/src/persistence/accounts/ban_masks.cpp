#include "persistence/accounts/ban_masks.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

#include "persistence/account_name_rule.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t offset = 0; offset < utf8.size();) {
    auto code_point = support::next_code_point(utf8, offset);
    if (!code_point) {
      // Not UTF-8: compare byte by byte.
      out.push_back(static_cast<unsigned char>(utf8[offset]));
      ++offset;
      continue;
    }
    out.push_back(*code_point);
  }
  return out;
}

// Four decimal numbers 0..255 without leading zeros or white space.
std::optional<std::uint32_t> parse_strict_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned octet = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || octet > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    value = value << 8 | octet;
    text.remove_prefix(digits);
    ++parts;
    if (parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

// An IPv6 value (address or network) against an address: the address must be
// an IPv6 address whose first prefix bits agree; IPv4 never matches.
bool ipv6_value_matches(std::string_view address, std::string_view canonical_value) {
  if (address.empty() || address.find('/') != std::string_view::npos ||
      support::trim_white_space(address).size() != address.size()) {
    return false;
  }
  const auto canonical_address = canonical_ip_text(address);
  if (!canonical_address) return false;
  const auto slash = canonical_value.find('/');
  if (slash == std::string_view::npos) return *canonical_address == canonical_value;
  // The canonical text of address/prefix is the network with host bits
  // cleared, so equal texts mean equal leading bits.
  const auto network = canonical_ip_text(std::string(address) + std::string(canonical_value.substr(slash)));
  return network && *network == canonical_value;
}

}  // namespace

std::string lowercase_whole_text(std::string_view text) {
  // Plain ASCII (every login name of most clients) lowers exactly as the
  // root locale lowers it, A-Z to a-z, without a trip through ICU.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  if (!support::is_valid_utf8(text)) return ascii_lower(text);
  const auto unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  icu::UnicodeString lowered(unicode);
  lowered.toLower(icu::Locale::getRoot());
  std::string out;
  lowered.toUTF8String(out);
  return out;
}

BanMaskKeys parse_ban_mask(std::string_view mask) {
  const std::string text = lowercase_whole_text(support::trim_white_space(mask));
  const auto bang = text.find('!');
  if (bang != std::string::npos) {
    return {normalize_ban_key(std::string_view(text).substr(0, bang), BanSide::Name),
            normalize_ban_key(std::string_view(text).substr(bang + 1), BanSide::Address)};
  }
  if (name_is_address_like(text)) return {"*", normalize_ban_key(text, BanSide::Address)};
  return {normalize_ban_key(text, BanSide::Name), "*"};
}

std::string normalize_ban_key(std::optional<std::string_view> value, BanSide side) {
  if (!value) return "*";
  std::string text = lowercase_whole_text(support::trim_white_space(*value));
  if (text.empty() || text == "*") return "*";
  if (side == BanSide::Name) return text;
  if (text == "*.*" || text == "*.*.*" || text == "*.*.*.*") return "*";
  if (auto canonical = canonical_ip_text(text)) return *canonical;
  return text;
}

std::string ban_glob_pattern(std::optional<std::string_view> filter) {
  if (!filter) return "*";
  std::string out;
  for (char c : lowercase_whole_text(*filter)) {
    if (c == '[') {
      out += "[[]";
    } else if (c == ']') {
      out += "[]]";
    } else {
      out += c;
    }
  }
  return out;
}

bool code_point_wildcard_match(std::u32string_view text, std::u32string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::u32string::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      mark = t;
      ++p;
    } else if (star != std::u32string::npos) {
      t = ++mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool wildcard_match(std::string_view text_utf8, std::string_view pattern_utf8) {
  if (text_utf8 == "*" || pattern_utf8 == "*") return false;
  return code_point_wildcard_match(code_points(lowercase_whole_text(text_utf8)),
                                   code_points(lowercase_whole_text(pattern_utf8)));
}

bool ban_address_matches(std::string_view address, std::string_view ban_value) {
  if (auto canonical = canonical_ip_text(ban_value)) return ipv6_value_matches(address, *canonical);
  const auto dash = ban_value.find('-');
  if (dash != std::string_view::npos) {
    const auto value = parse_strict_ipv4(address);
    const auto start = parse_strict_ipv4(ban_value.substr(0, dash));
    const auto end = parse_strict_ipv4(ban_value.substr(dash + 1));
    if (value && start && end) return *start <= *value && *value <= *end;
  }
  return wildcard_match(address, ban_value);
}

}  // namespace brellix::persistence
