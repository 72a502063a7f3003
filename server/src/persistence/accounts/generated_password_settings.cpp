#include "persistence/accounts/generated_password_settings.h"

#include <string.h>

#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/crypto.h"

namespace brellix::persistence {

using detail::fail;

namespace {

PersistenceResult<std::optional<std::int64_t>> read_int(const MainDatabase& database, std::string_view sql) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return detail::optional_int(*connection, sql);
}

}  // namespace

PersistenceResult<bool> generated_password_row_exists(const MainDatabase& database) {
  auto row = read_int(database, "SELECT 1 FROM generated_password_settings WHERE singleton = 1");
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

PersistenceResult<bool> generated_password_enabled(const MainDatabase& database) {
  auto row = read_int(database, "SELECT enabled FROM generated_password_settings WHERE singleton = 1");
  if (!row) return std::unexpected(std::move(row.error()));
  return !row->has_value() || **row != 0;
}

PersistenceResult<std::array<std::uint8_t, 32>> get_or_create_generated_password_secret(const MainDatabase& database) {
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement = detail::prepare_bound(
      *connection, "SELECT secret_ciphertext FROM generated_password_settings WHERE singleton = 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  std::array<std::uint8_t, 32> secret{};
  if (*row) {
    auto stored = lift(statement->column_blob(0));
    if (!stored) return std::unexpected(std::move(stored.error()));
    *statement = Statement{};
    auto plain = decrypt_with_application_secret(*cipher, *stored);
    if (!plain) return std::unexpected(plain.error());
    if (auto ok = commit_transaction(*transaction); !ok) {
      wipe_secret(*plain);
      return std::unexpected(ok.error());
    }
    if (plain->size() != secret.size()) {
      wipe_secret(*plain);
      return fail(PersistenceErrorKind::InvalidStoredSecret);
    }
    std::copy(plain->begin(), plain->end(), secret.begin());
    wipe_secret(*plain);
    return secret;
  }
  *statement = Statement{};
  if (!support::fill_random(secret)) return fail(PersistenceErrorKind::Encryption);
  auto sealed = encrypt_with_application_secret(*cipher, secret);
  if (!sealed) {
    explicit_bzero(secret.data(), secret.size());
    return std::unexpected(sealed.error());
  }
  auto inserted = detail::run_statement(*connection,
                                        "INSERT INTO generated_password_settings (singleton, enabled, mark_consented, "
                                        "secret_ciphertext, updated_at) VALUES (1, ?1, 0, ?2, unixepoch())",
                                        std::int64_t{1}, *sealed);
  if (!inserted) {
    explicit_bzero(secret.data(), secret.size());
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto ok = commit_transaction(*transaction); !ok) {
    explicit_bzero(secret.data(), secret.size());
    return std::unexpected(ok.error());
  }
  return secret;
}

PersistenceResult<void> set_generated_password_enabled(const MainDatabase& database, bool enabled) {
  {
    auto secret = get_or_create_generated_password_secret(database);
    if (!secret) return std::unexpected(secret.error());
    explicit_bzero(secret->data(), secret->size());
  }
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto changed = detail::run_statement(
      *connection, "UPDATE generated_password_settings SET enabled = ?1, updated_at = unixepoch() WHERE singleton = 1",
      enabled);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

PersistenceResult<void> replace_generated_password_secret(const MainDatabase& database,
                                                          std::span<const std::uint8_t> secret) {
  if (secret.size() != 32) return fail(PersistenceErrorKind::InvalidStoredSecret);
  {
    auto current = get_or_create_generated_password_secret(database);
    if (!current) return std::unexpected(current.error());
    explicit_bzero(current->data(), current->size());
  }
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = encrypt_with_application_secret(*cipher, secret);
  if (!sealed) return std::unexpected(sealed.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto changed = detail::run_statement(*connection,
                                       "UPDATE generated_password_settings SET secret_ciphertext = ?1, updated_at = "
                                       "unixepoch() WHERE singleton = 1",
                                       *sealed);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace brellix::persistence
