#include "encoding/cp932.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "encoding/cp932_tables.h"

namespace brellix::encoding {
namespace {

constexpr std::size_t kPrivateUseFirstPointer = 8836;
constexpr std::size_t kPrivateUseLastPointer = 10715;

bool is_lead_byte(std::uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::size_t append_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // Everything the decoder yields lies in the BMP.
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
// Returns the code point and advances `i`, or nothing on malformed input.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

// The two Shift_JIS bytes (lead << 8 | trail) of a code point, or 0.
std::uint16_t double_byte_of(char32_t cp) {
  if (cp > 0xFFFF) return 0;
  const std::uint8_t block = detail::kEncodePage[cp >> 8];
  return detail::kEncodeBlocks[block][cp & 0xFF];
}

}  // namespace

std::string_view describe(Cp932Error error) {
  switch (error) {
    case Cp932Error::InvalidCp932:
      return "input is not valid CP932";
    case Cp932Error::UnrepresentableCp932:
      return "text contains a character that CP932 cannot represent";
    case Cp932Error::InputTooLarge:
      return "input is too large to encode";
  }
  return "input is not valid CP932";
}

std::expected<std::string, Cp932Error> decode_cp932(std::string_view bytes) {
  // Each byte yields at most three UTF-8 bytes (a half-width katakana).
  if (bytes.size() > std::numeric_limits<std::size_t>::max() / 3) {
    return std::unexpected(Cp932Error::InvalidCp932);
  }
  std::string out;
  bool valid = true;
  out.resize_and_overwrite(bytes.size() * 3, [&](char* buffer, std::size_t) -> std::size_t {
    std::size_t written = 0;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
      const auto b = static_cast<std::uint8_t>(bytes[i]);
      if (b <= 0x80) {
        written += append_utf8(buffer + written, b);
        ++i;
      } else if (b >= 0xA1 && b <= 0xDF) {
        written += append_utf8(buffer + written, 0xFF61 - 0xA1 + b);
        ++i;
      } else if (is_lead_byte(b) && i + 1 < n) {
        const auto trail = static_cast<std::uint8_t>(bytes[i + 1]);
        if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) {
          valid = false;
          return 0;
        }
        const std::size_t pointer = static_cast<std::size_t>(b - (b < 0xA0 ? 0x81 : 0xC1)) * 188 +
                                    trail - (trail < 0x7F ? 0x40 : 0x41);
        char32_t cp;
        if (pointer >= kPrivateUseFirstPointer && pointer <= kPrivateUseLastPointer) {
          cp = 0xE000 - kPrivateUseFirstPointer + pointer;
        } else {
          cp = detail::kJis0208Decode[pointer];
          if (cp == 0) {
            valid = false;
            return 0;
          }
        }
        written += append_utf8(buffer + written, cp);
        i += 2;
      } else {
        // A byte that starts nothing, or a lead byte at the end.
        valid = false;
        return 0;
      }
    }
    return written;
  });
  if (!valid) return std::unexpected(Cp932Error::InvalidCp932);
  // Give back the worst-case reserve only where it is worth a copy.
  if (out.capacity() - out.size() > 1024) out.shrink_to_fit();
  return out;
}

std::expected<std::size_t, Cp932Error> cp932_max_encoded_length(std::size_t utf8_length) {
  if (utf8_length == std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(Cp932Error::InputTooLarge);
  }
  return utf8_length + 1;
}

namespace {

// Where the run of ASCII bytes that goes on at `from` ends. Names and texts
// are mostly ASCII, so the run is looked at eight bytes at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t end = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (n - end >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + end, sizeof word);
      if (const std::uint64_t high = word & kHighBits; high != 0) {
        return end + static_cast<std::size_t>(std::countr_zero(high) / 8);
      }
      end += sizeof word;
    }
  }
  while (end < n && static_cast<std::uint8_t>(text[end]) < 0x80) ++end;
  return end;
}

}  // namespace

std::expected<std::size_t, Cp932Error> encode_cp932_into(std::string_view text,
                                                         std::span<std::uint8_t> out) {
  // Every character takes at most as many bytes in CP932 as in UTF-8, so
  // `out` of the worst-case length never runs short.
  std::size_t written = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      // A run of ASCII is the same bytes in CP932: copied in one go.
      const std::size_t end = ascii_run_end(text, i + 1);
      std::memcpy(out.data() + written, text.data() + i, end - i);
      written += end - i;
      i = end;
      continue;
    }
    const auto decoded = next_utf8(text, i);
    if (!decoded) return std::unexpected(Cp932Error::UnrepresentableCp932);
    char32_t cp = *decoded;
    if (cp == 0x80) {
      out[written++] = 0x80;
      continue;
    }
    if (cp == 0x00A5) {
      out[written++] = 0x5C;
      continue;
    }
    if (cp == 0x203E) {
      out[written++] = 0x7E;
      continue;
    }
    if (cp >= 0xFF61 && cp <= 0xFF9F) {
      out[written++] = static_cast<std::uint8_t>(cp - 0xFF61 + 0xA1);
      continue;
    }
    if (cp == 0x2212) cp = 0xFF0D;
    const std::uint16_t pair = double_byte_of(cp);
    if (pair == 0) return std::unexpected(Cp932Error::UnrepresentableCp932);
    out[written++] = static_cast<std::uint8_t>(pair >> 8);
    out[written++] = static_cast<std::uint8_t>(pair & 0xFF);
  }
  return written;
}

std::expected<std::string, Cp932Error> encode_cp932(std::string_view text) {
  const auto capacity = cp932_max_encoded_length(text.size());
  if (!capacity) return std::unexpected(capacity.error());
  std::string out;
  std::expected<std::size_t, Cp932Error> result;
  out.resize_and_overwrite(*capacity, [&](char* buffer, std::size_t size) -> std::size_t {
    result = encode_cp932_into(text, {reinterpret_cast<std::uint8_t*>(buffer), size});
    return result ? *result : 0;
  });
  if (!result) return std::unexpected(result.error());
  return out;
}

}  // namespace brellix::encoding
