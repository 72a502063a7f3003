// The application secret and the stored-secret cipher: one random 32-byte
// key per installation, kept in `application_secrets` of main.sqlite and
// created on first use, and the AES-256-GCM form of every stored secret
// (12-byte nonce, ciphertext, 16-byte tag; no associated data).
// An ApplicationCipher is read-only after construction and may be shared
// between threads; get_application_cipher opens its own connection, so call
// it on the blocking pool. No cipher is cached between operations.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

inline constexpr std::size_t kStoredSecretOverhead = 28;

class ApplicationCipher {
 public:
  ApplicationCipher(const ApplicationCipher& other) : key_(other.key_) {}
  ApplicationCipher& operator=(const ApplicationCipher&) = delete;
  // Wipes the key.
  ~ApplicationCipher();

  std::span<const std::uint8_t, 32> key() const { return key_; }

 private:
  friend std::expected<ApplicationCipher, std::monostate> new_aes256_gcm_cipher(std::span<const std::uint8_t> key);
  ApplicationCipher() = default;
  std::array<std::uint8_t, 32> key_{};
};

// A cipher over exactly 32 key bytes; any other length is refused.
std::expected<ApplicationCipher, std::monostate> new_aes256_gcm_cipher(std::span<const std::uint8_t> key);

// The installation's cipher, creating "application-secret-v1" when it is
// missing. Storage, or InvalidStoredSecret for a stored key of another size.
PersistenceResult<ApplicationCipher> get_application_cipher(const MainDatabase& database);

// nonce || ciphertext || tag with a fresh nonce; Encryption when refused.
PersistenceResult<std::vector<std::uint8_t>> encrypt_with_application_secret(const ApplicationCipher& cipher,
                                                                             std::span<const std::uint8_t> plaintext);

// InvalidCiphertext for a value too short or one whose tag does not verify.
PersistenceResult<std::vector<std::uint8_t>> decrypt_with_application_secret(const ApplicationCipher& cipher,
                                                                             std::span<const std::uint8_t> stored);

// The raw decryption for callers that split off the nonce themselves.
std::expected<std::vector<std::uint8_t>, std::monostate> decrypt_aes_gcm(
    const ApplicationCipher& cipher, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ciphertext_and_tag);

}  // namespace brellix::persistence
