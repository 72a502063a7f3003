#include "settings/store/neighbour_services.h"

#include <atomic>

#include "encoding/cp932.h"
#include "observability/version.h"
#include "settings/store/ip_address.h"
#include "support/unicode.h"

namespace brellix::settings {

namespace {

std::string empty_text(std::string_view, ProtocolLocale) { return {}; }

std::atomic<ProtocolTextLookup> g_text_lookup{&empty_text};
std::atomic<AccountNameCheck> g_name_check{&builtin_account_name_is_valid};

bool is_strict_name_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '$': case '-': case '@': case '[': case ']': case '^': case '_': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_ipv6_text(std::string_view text) {
  auto address = parse_ip_address(text);
  return address && address->family == IpFamily::V6;
}

bool is_address_like(std::string_view name) {
  if (name.find('.') != std::string_view::npos) {
    bool only = true;
    for (char c : name) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == '*' || c == '?' || c == '-')) only = false;
    }
    if (only) return true;
  }
  if (is_ipv6_text(name)) return true;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos || !is_ipv6_text(name.substr(0, slash))) return false;
  const auto prefix = name.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  unsigned value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 128;
}

}  // namespace

void install_protocol_text_lookup(ProtocolTextLookup lookup) {
  g_text_lookup.store(lookup != nullptr ? lookup : &empty_text);
}

std::string lookup_protocol_text(std::string_view key, ProtocolLocale locale) {
  return g_text_lookup.load()(key, locale);
}

void install_account_name_check(AccountNameCheck check) {
  g_name_check.store(check != nullptr ? check : &builtin_account_name_is_valid);
}

bool account_name_is_valid(std::string_view name, bool wide) { return g_name_check.load()(name, wide); }

bool builtin_account_name_is_valid(std::string_view name, bool wide) {
  if (name.empty() || name.size() > 50) return false;
  if (!wide) {
    for (char c : name) {
      if (!is_strict_name_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  if (!support::is_valid_utf8(name)) return false;
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.find("{\\rtf") != std::string::npos) return false;
  std::size_t offset = 0;
  while (offset < name.size()) {
    auto cp = support::next_code_point(name, offset);
    if (!cp) return false;
    if (*cp == 0x3000 || *cp < 0x22 || *cp == 0x7F) return false;
  }
  if (is_address_like(name)) return false;
  return encoding::encode_cp932(name).has_value();
}

bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  const std::uint64_t version_line = std::string_view("version: ").size() + observability::format_server_version_id().size();
  const std::uint64_t anon_line = std::string_view("anon@").size() + name.size();
  const std::uint64_t server_line = std::string_view("server: ").size() + name.size();
  return version_line <= frame_limit && anon_line <= frame_limit && server_line <= frame_limit;
}

}  // namespace brellix::settings
