// Base64 (standard, strictly canonical on decode, with or without padding;
// URL-safe without padding),
// hexadecimal text and UUID version 4 text. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {

enum class TextCodecError : std::uint8_t {
  InvalidCharacter,
  InvalidLength,
  NonCanonical,
  RandomUnavailable,
};

std::string base64_encode(std::span<const std::uint8_t> data);
// Padding required; non-zero unused bits, whitespace and missing padding are refused.
std::expected<std::vector<std::uint8_t>, TextCodecError> base64_decode(std::string_view text);

// The standard alphabet without padding, as PHC password hash strings carry
// it; non-zero unused bits refused.
std::string base64_unpadded_encode(std::span<const std::uint8_t> data);
std::expected<std::vector<std::uint8_t>, TextCodecError> base64_unpadded_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> data);
// No padding accepted; non-zero unused bits refused.
std::expected<std::vector<std::uint8_t>, TextCodecError> base64url_decode(std::string_view text);

// Two lower-case digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> data);
// Accepts upper- and lower-case digits; an odd length is InvalidLength.
std::expected<std::vector<std::uint8_t>, TextCodecError> hex_decode(std::string_view text);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case, from the system random source.
std::expected<std::string, TextCodecError> uuid_v4_text();

}  // namespace brellix::support
