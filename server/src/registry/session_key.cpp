#include "registry/session_key.h"

#include <cstdio>
#include <cstdlib>

#include "persistence/accounts/account_names.h"
#include "support/crypto.h"

namespace brellix::registry {

SessionId SessionId::random() {
  SessionId id;
  if (!support::fill_random(id.bytes)) std::abort();
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string SessionId::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string SessionId::debug_text() const {
  std::string out = "SessionId([";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "])";
  return out;
}

std::string name_key(std::string_view name) { return persistence::derive_username_key(name); }

bool is_name_key_of(std::string_view name, std::string_view key) {
  if (name.size() != key.size()) {
    // Only a character beyond ASCII changes its length in the key.
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return name_key(name) == key;
    }
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return name_key(name) == key;
    // Every character before this one is ASCII and keeps its place in the
    // key: a difference here is a difference of the keys.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != key[i]) return false;
  }
  return true;
}

std::string terminal_key_text(std::string_view name_key, const SessionId& id) {
  std::string out;
  out.reserve(name_key.size() + 37);
  out.append(name_key);
  out.push_back('\0');
  out += id.text();
  return out;
}

}  // namespace brellix::registry
