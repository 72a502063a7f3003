#include "persistence/accounts/account_names.h"

#include <atomic>

#include "persistence/account_name_rule.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

std::atomic<bool> g_wide_name_mode{false};

PersistenceResult<void> refused() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidAccountInput));
}

}  // namespace

void set_wide_name_mode(bool wide) { g_wide_name_mode.store(wide, std::memory_order_relaxed); }
bool wide_name_mode() { return g_wide_name_mode.load(std::memory_order_relaxed); }

PersistenceResult<void> validate_account_name(std::string_view name, bool wide) {
  if (!account_name_is_valid(name, wide)) return refused();
  return {};
}

std::string derive_username_key(std::string_view name) {
  if (auto key = support::lowercase_utf8(name)) return std::move(*key);
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string canonical_peer_address_text(std::string_view address) {
  const std::string_view trimmed = support::trim_white_space(address);
  if (trimmed.find('/') == std::string_view::npos) {
    if (auto plain = canonical_ip_text(trimmed)) {
      if (auto network = canonical_ip_text(std::string(trimmed) + "/64")) return *network;
      return *plain;
    }
  }
  return std::string(trimmed);
}

}  // namespace brellix::persistence
