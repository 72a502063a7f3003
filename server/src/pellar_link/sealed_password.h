// Opening the account password that the service seals to a device
// registration's X25519 key: X25519 with the ephemeral key, HKDF-SHA-256
// (empty salt; info = the agreed label, the ephemeral key, the device's own
// public key) to an AES-256-GCM key, the registration identifier as
// associated data. Pure; safe from any thread. The shared secret and the
// derived key are wiped before it returns; the private key is the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellar_link/records.h"

namespace brellix::pellar_link {

inline constexpr std::string_view kSealAlgorithm = "X25519-HKDF-SHA256-AES256GCM";
// The 19-byte label agreed with the service.
inline constexpr std::string_view kSealInfoLabel = "pellar.brellix/v1.0";

enum class SealedPasswordError : std::uint8_t { Algorithm, Encoding, WeakKey, Decrypt, NotText };
// The variant name: "Algorithm", "Encoding", "WeakKey", "Decrypt", "NotText".
std::string_view describe(SealedPasswordError error);

std::expected<std::string, SealedPasswordError> open_sealed_password(std::span<const std::uint8_t> private_key,
                                                                     const SealedPassword& sealed,
                                                                     std::string_view registration_id);

}  // namespace brellix::pellar_link
