#include "channels/nickname.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "encoding/cp932.h"
#include "support/unicode.h"

namespace brellix::channels {
namespace {

bool is_strict_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kExtra = "$-@[]^_{}";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ipv6_text(std::string_view text) {
  if (text.empty() || text.size() >= 64) return false;
  std::array<char, 64> buffer{};
  std::copy(text.begin(), text.end(), buffer.begin());
  unsigned char out[16];
  return ::inet_pton(AF_INET6, buffer.data(), out) == 1;
}

// A dotted pattern of digits and wildcards, or an IPv6 address with an
// optional prefix length.
bool is_address_like(std::string_view name) {
  if (name.find('.') != std::string_view::npos &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*' || c == '?';
      })) {
    return true;
  }
  const auto trimmed = support::trim_white_space(name);
  if (is_ipv6_text(trimmed)) return true;
  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos) return false;
  const auto prefix = trimmed.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(prefix)) <= 128 && is_ipv6_text(trimmed.substr(0, slash));
}

}  // namespace

std::string fold_nickname(std::string_view nickname) {
  // ASCII text folds to its ASCII lower case; only other text needs ICU.
  if (std::all_of(nickname.begin(), nickname.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(nickname);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }
  if (auto folded = support::lowercase_utf8(nickname)) return std::move(*folded);
  return std::string(nickname);
}

bool nicknames_equal_folded(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return fold_nickname(a) == fold_nickname(b);
}

bool is_valid_nickname(std::string_view name, bool wide) {
  if (name.empty() || name.size() > 50) return false;
  if (!wide) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_strict_byte(static_cast<unsigned char>(c)); });
  }
  if (!support::is_valid_utf8(name)) return false;
  if (name.find("\xE3\x80\x80") != std::string_view::npos) return false;  // U+3000
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lowered.find("{\\rtf") != std::string::npos) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x22 || byte == 0x7F) return false;
  }
  if (is_address_like(name)) return false;
  return encoding::encode_cp932(name).has_value();
}

}  // namespace brellix::channels
