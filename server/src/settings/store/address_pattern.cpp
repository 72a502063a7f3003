#include "settings/store/address_pattern.h"

#include "support/unicode.h"

namespace brellix::settings {

namespace {

bool prefix_bits_equal(const IpAddress& a, const IpAddress& b, unsigned bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> match_address_pattern(const IpAddress& address, std::string_view pattern) {
  const std::string_view text = support::trim_white_space(pattern);
  if (auto single = parse_ip_address(text)) {
    if (single->family != address.family) return false;
    return *single == address;
  }
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto network = parse_ip_address(text.substr(0, slash));
  if (!network) return std::nullopt;
  std::string_view prefix = text.substr(slash + 1);
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return std::nullopt;
  unsigned length = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<unsigned>(c - '0');
    if (length > 255) return std::nullopt;
  }
  if (network->family != address.family) return false;
  const unsigned limit = network->family == IpFamily::V4 ? 32 : 128;
  if (length > limit) return std::nullopt;
  return prefix_bits_equal(*network, address, length);
}

bool trimmed_text_differs(std::string_view text, std::string_view other) {
  return support::trim_white_space(text) != other;
}

}  // namespace brellix::settings
