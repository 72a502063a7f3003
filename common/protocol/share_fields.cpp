#include "protocol/share_fields.h"

#include "encoding/cp932.h"

namespace brellix::protocol {

ShareFieldSplit split_share_fields(std::string_view bytes) {
  ShareFieldSplit out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (bytes[i] == ' ') {
      ++i;
      continue;
    }
    if (bytes[i] == '"') {
      const std::size_t close = bytes.find('"', i + 1);
      if (close == std::string_view::npos || close == i + 1 ||
          (close + 1 < n && bytes[close + 1] != ' ')) {
        out.status = ShareFieldStatus::Malformed;
        return out;
      }
      out.fields.push_back(bytes.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    std::size_t end = i;
    while (end < n && bytes[end] != ' ') {
      if (bytes[end] == '"') {
        out.status = ShareFieldStatus::Malformed;
        return out;
      }
      ++end;
    }
    out.fields.push_back(bytes.substr(i, end - i));
    i = end;
  }
  return out;
}

bool has_control_byte(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::expected<std::vector<std::string_view>, ShareRequestError> validate_share_payload(
    std::string_view payload) {
  if (has_control_byte(payload)) return std::unexpected(ShareRequestError::Malformed);
  if (!decode_cp932_exact(payload)) return std::unexpected(ShareRequestError::InvalidEncoding);
  ShareFieldSplit split = split_share_fields(payload);
  if (split.status != ShareFieldStatus::Complete) {
    return std::unexpected(ShareRequestError::Malformed);
  }
  return std::move(split.fields);
}

std::expected<std::string, ShareRequestError> decode_cp932_exact(std::string_view bytes) {
  auto text = encoding::decode_cp932(bytes);
  if (!text) return std::unexpected(ShareRequestError::InvalidEncoding);
  const auto again = encoding::encode_cp932(*text);
  if (!again || *again != bytes) return std::unexpected(ShareRequestError::InvalidEncoding);
  return std::move(*text);
}

std::expected<std::uint64_t, ShareRequestError> parse_decimal_field(std::string_view field) {
  if (field.empty()) return std::unexpected(ShareRequestError::InvalidNumber);
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::unexpected(ShareRequestError::InvalidNumber);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(ShareRequestError::InvalidNumber);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace brellix::protocol
