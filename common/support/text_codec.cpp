#include "support/text_codec.h"

#include "support/crypto.h"

#include <array>

namespace brellix::support {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{data[i + 1]} << 8;
    }
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(alphabet[(group >> 6) & 0x3F]);
    }
    if (pad) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

// Decodes unpadded base64 digits. A final group of 2 or 3 digits must leave
// its unused low bits zero, so every byte string has exactly one encoding.
std::expected<std::vector<std::uint8_t>, TextCodecError> decode_digits(std::string_view digits,
                                                                       const DecodeTable& table) {
  if (digits.size() % 4 == 1) {
    return std::unexpected(TextCodecError::InvalidLength);
  }
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (const char c : digits) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid) {
      return std::unexpected(TextCodecError::InvalidCharacter);
    }
    group = (group << 6) | value;
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    if ((group & 0x0F) != 0) {
      return std::unexpected(TextCodecError::NonCanonical);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    if ((group & 0x03) != 0) {
      return std::unexpected(TextCodecError::NonCanonical);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  return encode(data, kStandardAlphabet, true);
}

std::expected<std::vector<std::uint8_t>, TextCodecError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(TextCodecError::InvalidLength);
  }
  // Padding may only close the last group, and fills it to four characters.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return decode_digits(text.substr(0, text.size() - padding), kStandardTable);
}

std::string base64_unpadded_encode(std::span<const std::uint8_t> data) {
  return encode(data, kStandardAlphabet, false);
}

std::expected<std::vector<std::uint8_t>, TextCodecError> base64_unpadded_decode(std::string_view text) {
  return decode_digits(text, kStandardTable);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return encode(data, kUrlAlphabet, false);
}

std::expected<std::vector<std::uint8_t>, TextCodecError> base64url_decode(std::string_view text) {
  return decode_digits(text, kUrlTable);
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t byte : data) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, TextCodecError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(TextCodecError::InvalidLength);
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(TextCodecError::InvalidCharacter);
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::expected<std::string, TextCodecError> uuid_v4_text() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes)) {
    return std::unexpected(TextCodecError::RandomUnavailable);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  const std::string digits = hex_encode(bytes);
  std::string out;
  out.reserve(36);
  out.append(digits, 0, 8).push_back('-');
  out.append(digits, 8, 4).push_back('-');
  out.append(digits, 12, 4).push_back('-');
  out.append(digits, 16, 4).push_back('-');
  out.append(digits, 20, 12);
  return out;
}

}  // namespace brellix::support
