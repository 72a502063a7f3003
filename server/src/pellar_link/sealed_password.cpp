#include "pellar_link/sealed_password.h"

#include <algorithm>

#include "mail/outgoing_mail.h"
#include "persistence/accounts/passwords.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::pellar_link {
namespace {

// Zeroes through a volatile pointer, so the stores are kept.
void wipe(std::span<std::uint8_t> bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

std::string_view describe(SealedPasswordError error) {
  switch (error) {
    case SealedPasswordError::Algorithm:
      return "Algorithm";
    case SealedPasswordError::Encoding:
      return "Encoding";
    case SealedPasswordError::WeakKey:
      return "WeakKey";
    case SealedPasswordError::Decrypt:
      return "Decrypt";
    case SealedPasswordError::NotText:
      break;
  }
  return "NotText";
}

std::expected<std::string, SealedPasswordError> open_sealed_password(std::span<const std::uint8_t> private_key,
                                                                     const SealedPassword& sealed,
                                                                     std::string_view registration_id) {
  if (sealed.alg != kSealAlgorithm) return std::unexpected(SealedPasswordError::Algorithm);
  // The service's texts may carry padding, which is dropped.
  auto ephemeral = mail::decode_url_safe_base64_text(sealed.ephemeral_public_key);
  auto nonce = mail::decode_url_safe_base64_text(sealed.nonce);
  auto ciphertext = mail::decode_url_safe_base64_text(sealed.ciphertext);
  if (!ephemeral || !nonce || !ciphertext || ephemeral->size() != 32 || nonce->size() != 12) {
    return std::unexpected(SealedPasswordError::Encoding);
  }
  auto shared = support::x25519_shared_secret(private_key, *ephemeral);
  if (!shared) {
    return std::unexpected(shared.error() == support::CryptoError::AllZeroSharedSecret ? SealedPasswordError::WeakKey
                                                                                       : SealedPasswordError::Decrypt);
  }
  auto own_public = support::x25519_public_key(private_key);
  if (!own_public) {
    wipe(*shared);
    return std::unexpected(SealedPasswordError::Decrypt);
  }
  std::vector<std::uint8_t> info(kSealInfoLabel.begin(), kSealInfoLabel.end());
  info.insert(info.end(), ephemeral->begin(), ephemeral->end());
  info.insert(info.end(), own_public->begin(), own_public->end());
  auto prk = support::hkdf_sha256_extract({}, *shared);
  wipe(*shared);
  auto key = support::hkdf_sha256_expand(prk, info, 32);
  wipe(prk);
  if (!key) return std::unexpected(SealedPasswordError::Decrypt);
  auto plain = support::aes256gcm_open(*key, *nonce, *ciphertext, support::as_bytes(registration_id));
  wipe(*key);
  if (!plain) return std::unexpected(SealedPasswordError::Decrypt);
  std::string password(plain->begin(), plain->end());
  persistence::wipe_secret(*plain);
  if (!support::is_valid_utf8(password)) {
    persistence::wipe_secret(password);
    return std::unexpected(SealedPasswordError::NotText);
  }
  return password;
}

}  // namespace brellix::pellar_link
