// The small stored documents kept beside the runtime settings: a one-flag
// section ({"enabled": true} and its relatives), the administrator
// credential {username, passwordHash} and the management interface locale
// {locale}. Read strictly (a repeated key fails; the array form is
// accepted), written compactly. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/json_text.h"

namespace brellix::settings {

// An object whose member `key` is a boolean (other members are skipped), or
// an array holding at most that one boolean. nullopt when the flag is absent.
DocumentResult<std::optional<bool>> read_flag_document(std::string_view text, std::string_view key);

// The stored object with member `key` set to `value`, every other member of
// an object kept; text that is not a JSON object starts from {}. Compact,
// members in ascending byte order.
std::string patch_flag_document(std::optional<std::string_view> stored, std::string_view key, bool value);
// Whether `text` is JSON whose value is an object.
bool is_json_object_text(std::string_view text);

struct StoredAdminCredential {
  std::string username;
  std::string password_hash;
  bool operator==(const StoredAdminCredential&) const = default;
};
// Both members required; any other member fails.
DocumentResult<StoredAdminCredential> read_admin_credential_document(std::string_view text);
// {"username":..,"passwordHash":..}
std::string write_admin_credential_document(const StoredAdminCredential& credential);

// {"locale": text}: required, nothing else.
DocumentResult<std::string> read_ui_locale_document(std::string_view text);
std::string write_ui_locale_document(std::string_view locale);

}  // namespace brellix::settings
