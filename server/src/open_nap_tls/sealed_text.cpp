#include "open_nap_tls/sealed_text.h"

#include "support/text_codec.h"

namespace brellix::open_nap_tls {

namespace {
constexpr std::size_t kNonceSize = 12;
}

std::string_view describe(SealedTextError error) {
  switch (error) {
    case SealedTextError::Encryption:
      return "sealed text could not be encrypted";
    case SealedTextError::InvalidBase64:
      return "sealed text is not valid base64";
    case SealedTextError::TooShort:
      return "sealed text is too short";
    case SealedTextError::Decryption:
      return "sealed text could not be decrypted";
  }
  return "sealed text could not be decrypted";
}

std::expected<std::string, SealedTextError> seal_text(const persistence::ApplicationCipher& cipher,
                                                      std::span<const std::uint8_t> plaintext) {
  auto sealed = persistence::encrypt_with_application_secret(cipher, plaintext);
  if (!sealed) return std::unexpected(SealedTextError::Encryption);
  return support::base64_encode(*sealed);
}

std::expected<std::vector<std::uint8_t>, SealedTextError> open_sealed_text(
    const persistence::ApplicationCipher& cipher, std::string_view sealed) {
  auto bytes = support::base64_decode(sealed);
  if (!bytes) return std::unexpected(SealedTextError::InvalidBase64);
  if (bytes->size() < kNonceSize) return std::unexpected(SealedTextError::TooShort);
  std::span<const std::uint8_t> all(*bytes);
  auto plain = persistence::decrypt_aes_gcm(cipher, all.first(kNonceSize), all.subspan(kNonceSize));
  if (!plain) return std::unexpected(SealedTextError::Decryption);
  return std::move(*plain);
}

}  // namespace brellix::open_nap_tls
