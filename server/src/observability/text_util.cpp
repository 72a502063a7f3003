#include "observability/text_util.h"

#include <nlohmann/json.hpp>

#include <array>

namespace brellix::observability {

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string truncate_text_256(std::string_view text) { return truncate_utf8(text, 256); }

bool is_sensitive_key(std::string_view key) {
  // Only the end of the normalised key is kept, read from the back: every
  // word below is shorter than it, so a key that does not fit in it whole
  // can only end in a word. Events name a few members each, so this runs
  // for every member of every event and allocates nothing.
  // Every word below ends in one of these letters: a key whose last letter
  // (separators left out, either case) is another is not sensitive, which
  // settles nearly every key at its last byte.
  for (std::size_t i = key.size(); i-- > 0;) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == ' ') continue;
    const char last = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (last != 'd' && last != 't' && last != 'n' && last != 'e' && last != 'y' && last != 'h') return false;
    break;
  }
  constexpr std::size_t kTail = 16;
  char tail[kTail];
  std::size_t kept = 0;
  bool whole = true;
  for (std::size_t i = key.size(); i-- > 0;) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == ' ') continue;
    if (kept == kTail) {
      whole = false;
      break;
    }
    tail[kTail - 1 - kept++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view normal(tail + kTail - kept, kept);
  static constexpr std::array<std::string_view, 9> kExact = {
      "password", "secret", "authorization", "cookie", "token", "apikey", "linksecret", "path", "search"};
  if (whole) {
    for (auto word : kExact) {
      if (normal == word) return true;
    }
  }
  return normal.ends_with("password") || normal.ends_with("secret") || normal.ends_with("token");
}

nlohmann::json redact_json_value(const nlohmann::json& value, bool sensitive) {
  if (sensitive) return nlohmann::json(std::string(kRedacted));
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = redact_json_value(member, is_sensitive_key(key));
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redact_json_value(element, false));
    return out;
  }
  return value;
}

}  // namespace brellix::observability
