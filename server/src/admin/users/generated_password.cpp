#include "admin/users/generated_password.h"

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/passwords.h"
#include "support/crypto.h"

namespace brellix::admin {
namespace {

// The fixed prefix of the hash that turns a secret text into the secret,
// ending in one zero byte (37 bytes); changing it changes the secret a
// text stands for.
constexpr std::string_view kSecretLabel{"brellix/generated-password/secret/v1\0", 37};
static_assert(kSecretLabel.size() == 37 && kGeneratedPasswordLabel.size() == 30);

// 224 = 4 x 56: bytes from 224 up are skipped so that every character of
// the alphabet is equally likely.
constexpr std::uint8_t kFirstSkippedByte = 224;
constexpr unsigned kLastBlockCounter = 254;

}  // namespace

std::string derive_generated_password(std::span<const std::uint8_t, 32> secret, std::string_view user_name) {
  std::string message(kGeneratedPasswordLabel);
  message += persistence::derive_username_key(user_name);
  const auto base = message.size();

  std::string password;
  password.reserve(kGeneratedPasswordLength);
  for (unsigned counter = 0; counter <= kLastBlockCounter && password.size() < kGeneratedPasswordLength; ++counter) {
    message.resize(base);
    if (counter > 0) message.push_back(static_cast<char>(counter));
    auto block = support::hmac_sha256(secret, support::as_bytes(message));
    for (std::uint8_t byte : block) {
      if (byte >= kFirstSkippedByte) continue;
      password.push_back(kGeneratedPasswordAlphabet[byte % kGeneratedPasswordAlphabet.size()]);
      if (password.size() == kGeneratedPasswordLength) break;
    }
    block.fill(0);
  }
  password.resize(kGeneratedPasswordLength, 'a');
  persistence::wipe_secret(message);
  return password;
}

std::array<std::uint8_t, 32> derive_generated_password_secret(std::string_view secret_text) {
  support::Sha256Stream stream;
  stream.update(kSecretLabel);
  stream.update(secret_text);
  return stream.finish();
}

}  // namespace brellix::admin
