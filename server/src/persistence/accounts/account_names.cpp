#include "persistence/accounts/account_names.h"

#include <atomic>

#include "encoding/cp932.h"
#include "persistence/accounts/ban_masks.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr std::size_t kMaxNameBytes = 50;

bool is_strict_name_byte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("$-@[]^_{}").find(c) != std::string_view::npos;
}

std::atomic<bool> g_wide_name_mode{false};

PersistenceResult<void> refused() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidAccountInput));
}

}  // namespace

void set_wide_name_mode(bool wide) { g_wide_name_mode.store(wide, std::memory_order_relaxed); }
bool wide_name_mode() { return g_wide_name_mode.load(std::memory_order_relaxed); }

PersistenceResult<void> validate_account_name(std::string_view name, bool wide) {
  if (name.empty() || name.size() > kMaxNameBytes) return refused();
  if (!wide) {
    for (char c : name) {
      if (!is_strict_name_byte(c)) return refused();
    }
    return {};
  }
  if (name.find("\u3000") != std::string_view::npos) return refused();
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.find("{\\rtf") != std::string::npos) return refused();
  for (std::size_t offset = 0; offset < name.size();) {
    auto code_point = support::next_code_point(name, offset);
    if (!code_point) return refused();
    if (*code_point < U'\u0022' || *code_point == U'\u007f') return refused();
  }
  if (name_is_address_like(name)) return refused();
  if (!encoding::encode_cp932(name)) return refused();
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
