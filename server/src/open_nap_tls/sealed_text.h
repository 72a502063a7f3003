// Sealed texts: a secret stored as text, encrypted under the application
// secret. The text is standard base64 (with padding) of the 12 nonce bytes,
// the AES-256-GCM ciphertext and its 16-byte tag. The client listener's
// certificate and private key are kept in this form.
// Pure functions over a shared, read-only cipher; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/accounts/application_secret.h"

namespace brellix::open_nap_tls {

enum class SealedTextError : std::uint8_t { Encryption, InvalidBase64, TooShort, Decryption };

// "sealed text could not be encrypted", "sealed text is not valid base64",
// "sealed text is too short", "sealed text could not be decrypted".
std::string_view describe(SealedTextError error);

std::expected<std::string, SealedTextError> seal_text(const persistence::ApplicationCipher& cipher,
                                                      std::span<const std::uint8_t> plaintext);

// Refuses non-canonical base64 and fewer than 12 decoded bytes before any
// decryption; a wrong key or a damaged text fails the decryption.
std::expected<std::vector<std::uint8_t>, SealedTextError> open_sealed_text(
    const persistence::ApplicationCipher& cipher, std::string_view sealed);

}  // namespace brellix::open_nap_tls
