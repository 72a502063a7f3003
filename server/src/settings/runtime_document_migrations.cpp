#include "settings/runtime_document_migrations.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/legacy_runtime_documents.h"
#include "settings/runtime_document.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::settings {

namespace {

using Failure = RuntimeDocumentMigrationFailure;
using Error = RuntimeDocumentMigrationError;

std::unexpected<Failure> fail(Error kind, std::string detail = {}) {
  return std::unexpected(Failure{kind, std::move(detail)});
}

std::unexpected<Failure> unreadable(const DocumentError& error) {
  return fail(Error::UnreadableDocument, settings::describe(error));
}

// Unpadded standard base64, as the PHC string format writes salts and hashes.
std::optional<std::vector<std::uint8_t>> decode_phc_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = support::base64_decode(padded);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The keys of the built-in role labels, each once, as the labels' reserved
// keys are derived when the labels are the built-in ones themselves.
std::vector<std::string> built_in_role_reserved_keys() {
  std::vector<std::string> keys;
  for (const std::string& label : default_role_display_names()) {
    std::string key = support::lowercase_utf8(label).value_or(label);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

bool check_common_password_hash(std::string_view phc) {
  constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  if (!phc.starts_with(kPrefix)) return false;
  const std::string_view rest = phc.substr(kPrefix.size());
  const std::size_t split = rest.find('$');
  if (split == std::string_view::npos) return false;
  const auto salt = decode_phc_base64(rest.substr(0, split));
  const auto hash = decode_phc_base64(rest.substr(split + 1));
  return salt && hash && hash->size() == 32;
}

RuntimeDocumentMigrationResult<std::string> upgrade_runtime_document_protocol_locale(std::string_view text) {
  if (auto v3 = read_legacy_runtime_document_v3(text)) return write_legacy_runtime_document_v3(*v3);
  auto v2 = read_legacy_runtime_document_v2(text);
  if (!v2) return unreadable(v2.error());
  LegacyRuntimeDocumentV3 v3;
  v3.server_fqdn = std::move(v2->server_fqdn);
  v3.max_sessions = v2->max_sessions;
  v3.max_payload = v2->max_payload;
  v3.login_timeout_millis = v2->login_timeout_millis;
  v3.protocol_locale = ProtocolLocale::JaJp;
  return write_legacy_runtime_document_v3(v3);
}

RuntimeDocumentMigrationResult<std::string> upgrade_runtime_document_login_policy(std::string_view text) {
  if (auto current = read_runtime_document(text)) {
    if (current->common_password.mode == CommonPasswordMode::Required &&
        !check_common_password_hash(current->common_password.password_hash)) {
      return fail(Error::InvalidCommonPasswordHash);
    }
    if (current->unregistered_level != 0 && current->unregistered_level != 1) {
      return fail(Error::UnregisteredLevelOutOfRange, std::to_string(current->unregistered_level));
    }
    return write_runtime_document(*current);
  }
  auto v3 = read_legacy_runtime_document_v3(text);
  if (!v3) return unreadable(v3.error());

  RuntimeDocument document;
  document.server_fqdn = std::move(v3->server_fqdn);
  document.max_sessions = v3->max_sessions;
  document.max_payload = v3->max_payload;
  document.login_timeout_millis = v3->login_timeout_millis;
  document.protocol_locale = v3->protocol_locale;
  document.allow_unregistered = false;
  document.common_password = CommonEntrancePasswordDocument{};
  document.unregistered_level = 1;
  document.announcement_enabled = false;
  document.role_reserved_keys = built_in_role_reserved_keys();
  return write_runtime_document(document);
}

RuntimeDocumentMigrationResult<std::string> drop_retired_runtime_keys(std::string_view text) {
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(Error::NotJson);
  if (value.is_object()) {
    for (const char* key : {"winmxBlock", "winmxjBlock", "winmxDetect"}) value.erase(key);
  }
  auto document = read_runtime_document_value(value);
  if (!document) return unreadable(document.error());
  return write_runtime_document(*document);
}

RuntimeDocumentMigrationResult<MaxSessionsClamp> clamp_max_sessions_in_runtime_document(std::string_view text) {
  auto document = read_runtime_document(text);
  if (!document) return unreadable(document.error());
  MaxSessionsClamp result;
  result.previous = document->max_sessions;
  if (document->max_sessions > kMaxSessionsCeiling) {
    document->max_sessions = kMaxSessionsCeiling;
    result.clamped = true;
  }
  result.text = write_runtime_document(*document);
  return result;
}

}  // namespace brellix::settings
