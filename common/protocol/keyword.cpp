#include "protocol/keyword.h"

#include <optional>

#include "encoding/cp932.h"
#include "support/unicode.h"

namespace brellix::protocol {
namespace {

bool is_fullwidth_alphanumeric(char32_t cp) {
  return (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) ||
         (cp >= 0xFF41 && cp <= 0xFF5A);
}

bool is_keyword_character(char32_t cp) {
  return cp <= 0x007F || (cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFF61 && cp <= 0xFF9F) || cp == 0x2161;
}

}  // namespace

std::string fold_fullwidth_alphanumerics(std::string_view cp932) {
  const auto text = encoding::decode_cp932(cp932);
  if (!text) return std::string(cp932);
  std::string folded;
  folded.reserve(text->size());
  bool changed = false;
  // Decoded CP932 is valid UTF-8, so every code point reads.
  std::size_t i = 0;
  while (const auto decoded = support::next_code_point(*text, i)) {
    char32_t cp = *decoded;
    if (is_fullwidth_alphanumeric(cp)) {
      cp -= 0xFEE0;
      changed = true;
    }
    support::append_utf8(folded, cp);
  }
  if (!changed) return std::string(cp932);
  auto encoded = encoding::encode_cp932(folded);
  if (!encoded) return std::string(cp932);
  return std::move(*encoded);
}

std::expected<std::string, KeywordError> canonical_keyword_bytes(std::string_view cp932) {
  if (cp932.empty()) return std::unexpected(KeywordError::Empty);
  const auto text = encoding::decode_cp932(cp932);
  if (!text) return std::unexpected(KeywordError::InvalidEncoding);
  const auto again = encoding::encode_cp932(*text);
  if (!again || *again != cp932) return std::unexpected(KeywordError::InvalidEncoding);
  for (std::size_t i = 0; i < text->size();) {
    const auto cp = support::next_code_point(*text, i);
    if (!cp || !is_keyword_character(*cp)) {
      return std::unexpected(KeywordError::UnsupportedCharacter);
    }
  }
  // The input is exact CP932, so each character's own encoding is the bytes
  // it was decoded from; only ASCII capitals change.
  std::string out(cp932);
  for (std::size_t i = 0; i < out.size();) {
    const auto b = static_cast<std::uint8_t>(out[i]);
    if (b >= 'A' && b <= 'Z') {
      out[i] = static_cast<char>(b - 'A' + 'a');
      ++i;
    } else if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
      ++i;
    } else if (b == 0x80) {
      ++i;
    } else {
      i += 2;  // a lead byte: its trail byte may look like an ASCII capital
    }
  }
  return out;
}

}  // namespace brellix::protocol
