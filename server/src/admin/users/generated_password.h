// Generated passwords: the 12-character password an account registered
// without one receives, derived from the installation's 32-byte secret and
// the account's user name, and the secret an operator's secret text stands
// for. The secret only ever keys HMAC-SHA-256; neither it, its text nor a
// derived password is logged or put into an error.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brellix::admin {

inline constexpr std::string_view kGeneratedPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kGeneratedPasswordLength = 12;
// The fixed prefix of every derivation's message, ending in one zero byte
// (30 bytes); changing it changes every generated password.
inline constexpr std::string_view kGeneratedPasswordLabel{"brellix/generated-password/v1\0", 30};

// The same secret and a name that differs only in letter case give the same
// password.
std::string derive_generated_password(std::span<const std::uint8_t, 32> secret, std::string_view user_name);

// SHA-256 of the fixed secret label and the text's UTF-8 bytes. Two servers
// given the same text generate the same passwords.
std::array<std::uint8_t, 32> derive_generated_password_secret(std::string_view secret_text);

}  // namespace brellix::admin
