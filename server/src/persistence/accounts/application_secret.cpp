#include "persistence/accounts/application_secret.h"

#include <string.h>

#include <variant>

#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/crypto.h"

namespace brellix::persistence {

namespace {

constexpr std::string_view kSecretName = "application-secret-v1";
constexpr std::string_view kSelectSecret = "SELECT secret FROM application_secrets WHERE name = ?1";

// The stored secret, or nullopt when there is no row.
PersistenceResult<std::optional<std::vector<std::uint8_t>>> read_secret(Connection& connection) {
  auto statement = detail::prepare_bound(connection, kSelectSecret, kSecretName);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto secret = lift(statement->column_blob(0));
  if (!secret) return std::unexpected(std::move(secret.error()));
  return std::move(*secret);
}

PersistenceResult<std::vector<std::uint8_t>> create_secret(Connection& connection) {
  auto transaction = Transaction::begin(connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto existing = read_secret(connection);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::vector<std::uint8_t> secret;
  if (existing->has_value()) {
    secret = std::move(**existing);
  } else {
    auto random = support::random_bytes(32);
    // A failing random source leaves no key to make; report it as storage.
    if (!random)
      return std::unexpected(
          PersistenceError::from(SqliteError{SqliteErrorKind::Sqlite, 0, "random source unavailable"}));
    secret = std::move(*random);
    if (auto inserted = detail::run_statement(
            connection, "INSERT INTO application_secrets (name, secret, created_at) VALUES (?1, ?2, unixepoch())",
            kSecretName, secret);
        !inserted) {
      wipe_secret(secret);
      return std::unexpected(std::move(inserted.error()));
    }
  }
  if (auto committed = commit_transaction(*transaction); !committed) {
    wipe_secret(secret);
    return std::unexpected(std::move(committed.error()));
  }
  return secret;
}

}  // namespace

ApplicationCipher::~ApplicationCipher() { explicit_bzero(key_.data(), key_.size()); }

std::expected<ApplicationCipher, std::monostate> new_aes256_gcm_cipher(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return std::unexpected(std::monostate{});
  ApplicationCipher cipher;
  std::copy(key.begin(), key.end(), cipher.key_.begin());
  return cipher;
}

PersistenceResult<ApplicationCipher> get_application_cipher(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stored = read_secret(*connection);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<std::uint8_t> secret;
  if (stored->has_value()) {
    secret = std::move(**stored);
  } else {
    auto created = create_secret(*connection);
    if (!created) return std::unexpected(std::move(created.error()));
    secret = std::move(*created);
  }
  auto cipher = new_aes256_gcm_cipher(secret);
  wipe_secret(secret);
  if (!cipher) return detail::fail(PersistenceErrorKind::InvalidStoredSecret);
  return std::move(*cipher);
}

PersistenceResult<std::vector<std::uint8_t>> encrypt_with_application_secret(const ApplicationCipher& cipher,
                                                                             std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, support::kAesGcmNonceSize> nonce{};
  if (!support::fill_random(nonce)) return detail::fail(PersistenceErrorKind::Encryption);
  auto sealed = support::aes256gcm_seal(cipher.key(), nonce, plaintext);
  if (!sealed) return detail::fail(PersistenceErrorKind::Encryption);
  std::vector<std::uint8_t> stored;
  stored.reserve(nonce.size() + sealed->size());
  stored.insert(stored.end(), nonce.begin(), nonce.end());
  stored.insert(stored.end(), sealed->begin(), sealed->end());
  return stored;
}

PersistenceResult<std::vector<std::uint8_t>> decrypt_with_application_secret(const ApplicationCipher& cipher,
                                                                             std::span<const std::uint8_t> stored) {
  if (stored.size() < kStoredSecretOverhead) return detail::fail(PersistenceErrorKind::InvalidCiphertext);
  auto plain =
      decrypt_aes_gcm(cipher, stored.first(support::kAesGcmNonceSize), stored.subspan(support::kAesGcmNonceSize));
  if (!plain) return detail::fail(PersistenceErrorKind::InvalidCiphertext);
  return std::move(*plain);
}

std::expected<std::vector<std::uint8_t>, std::monostate> decrypt_aes_gcm(
    const ApplicationCipher& cipher, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag) {
  if (nonce.size() != support::kAesGcmNonceSize || ciphertext_and_tag.size() < support::kAesGcmTagSize) {
    return std::unexpected(std::monostate{});
  }
  auto plain = support::aes256gcm_open(cipher.key(), nonce, ciphertext_and_tag);
  if (!plain) return std::unexpected(std::monostate{});
  return std::move(*plain);
}

}  // namespace brellix::persistence
