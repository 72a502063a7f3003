#include "settings/store/family_fingerprint.h"

#include <nlohmann/json.hpp>

#include "support/crypto.h"

namespace brellix::settings {

std::uint64_t family_document_fingerprint(const nlohmann::json& document) {
  nlohmann::json copy = document;
  if (copy.is_object()) copy.erase("revision");
  const std::string text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto digest = support::sha256(std::string_view(text));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  value &= 0x001FFFFFFFFFFFFFULL;
  return value == 0 ? 1 : value;
}

std::optional<std::uint64_t> parse_if_match_revision(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view value = *header;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

RevisionConflictResponse revision_conflict_response() { return {}; }

}  // namespace brellix::settings
