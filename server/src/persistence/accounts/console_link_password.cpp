#include "persistence/accounts/console_link_password.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::persistence {

namespace {

constexpr std::string_view kSection = "console_link";
constexpr std::string_view kCiphertextKey = "passwordCiphertext";

// The sealed password of the stored document, or none when no section or
// no password is stored.
PersistenceResult<std::optional<std::string>> read_sealed_password(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = detail::prepare_bound(*connection, "SELECT json_value FROM app_settings WHERE section = ?1", kSection);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = lift(statement->column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  const auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return detail::fail(PersistenceErrorKind::InvalidSchema);
  const auto sealed = document.find(kCiphertextKey);
  if (sealed == document.end() || !sealed->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(sealed->get<std::string>());
}

}  // namespace

bool valid_console_link_password(std::string_view password) {
  if (password.empty() || password.size() > kLongestConsoleLinkPassword) return false;
  for (char c : password) {
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  }
  return true;
}

PersistenceResult<std::string> read_console_link_password(const MainDatabase& database) {
  auto sealed_text = read_sealed_password(database);
  if (!sealed_text) return std::unexpected(std::move(sealed_text.error()));
  if (!*sealed_text) return std::string(kDefaultConsoleLinkPassword);
  auto sealed = support::base64_decode(**sealed_text);
  if (!sealed) return detail::fail(PersistenceErrorKind::InvalidCiphertext);
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto plain = decrypt_with_application_secret(*cipher, *sealed);
  if (!plain) return std::unexpected(plain.error());
  std::string password(plain->begin(), plain->end());
  wipe_secret(*plain);
  return password;
}

PersistenceResult<void> save_console_link_password(const MainDatabase& database, std::string_view password,
                                                   std::string_view updated_by) {
  if (!valid_console_link_password(password)) return detail::fail(PersistenceErrorKind::InvalidAccountInput);
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(password));
  if (!sealed) return std::unexpected(sealed.error());
  nlohmann::json document = nlohmann::json::object();
  document[std::string(kCiphertextKey)] = support::base64_encode(*sealed);
  const std::string text = document.dump();
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stored = detail::run_statement(*connection,
                               "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
                               "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) "
                               "DO UPDATE SET revision = app_settings.revision + 1, json_value = excluded.json_value, "
                               "updated_at = excluded.updated_at, updated_by = excluded.updated_by",
                               kSection, text, updated_by);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

}  // namespace brellix::persistence
