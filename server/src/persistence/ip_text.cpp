#include "persistence/ip_text.h"

#include <array>
#include <cstdint>

#include "support/unicode.h"

namespace brellix::persistence {

namespace {

using Address = std::array<std::uint8_t, 16>;

// One IPv6 address, nothing around it.
std::optional<Address> parse_ipv6(std::string_view text) {
  auto address = support::parse_ip_address(text);
  if (!address || address->family != support::IpFamily::V6) return std::nullopt;
  return address->bytes;
}

std::string format_ipv6(const Address& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped) {
    return "::ffff:" + std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
  }
  // The longest run of two or more zero groups, the first on a tie.
  int best_start = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (g >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_ip_text(std::string_view text) {
  const std::string_view trimmed = support::trim_white_space(text);
  if (auto address = parse_ipv6(trimmed)) return format_ipv6(*address);

  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ipv6(trimmed.substr(0, slash));
  const std::string_view digits = trimmed.substr(slash + 1);
  if (!address || digits.empty()) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > 255) return std::nullopt;
  }
  if (prefix > 128) return std::nullopt;
  for (unsigned bit = prefix; bit < 128; ++bit) {
    (*address)[bit / 8] = static_cast<std::uint8_t>((*address)[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  return format_ipv6(*address) + "/" + std::to_string(prefix);
}

std::optional<std::string> canonical_address_text(std::string_view text) {
  auto address = support::parse_ip_address(text);
  if (!address) return std::nullopt;
  return canonical_address_text(*address);
}

std::string canonical_address_text(const support::IpAddress& address) {
  if (address.family == support::IpFamily::V6) return format_ipv6(address.bytes);
  const auto& b = address.bytes;
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace brellix::persistence
