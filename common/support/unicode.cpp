#include "support/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

namespace brellix::support {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Strict decoder shared by validation and iteration: the shortest form only,
// no surrogates, nothing above U+10FFFF, no truncated sequence.
std::optional<char32_t> decode_at(std::string_view bytes, std::size_t& offset) {
  if (offset >= bytes.size()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(bytes[offset]);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, C0/C1 overlong lead or F5..FF
  }
  if (bytes.size() - offset < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[offset + i]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  offset += length;
  return value;
}

// ASCII members of White_Space: TAB, LF, VT, FF, CR and SPACE.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

enum class CaseDirection { Lower, Upper };

// Maps one code point with the root locale. A lone code point has no
// neighbours, so context-dependent rules (final sigma) never apply.
std::u32string map_case(char32_t code_point, CaseDirection direction) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::u32string(1, code_point);
  }
  std::array<UChar, 2> source{};
  int32_t source_length = 0;
  UBool unused_error = false;
  U16_APPEND(source.data(), source_length, 2, static_cast<UChar32>(code_point), unused_error);
  (void)unused_error;

  // Full mappings expand to at most three code points; 16 UTF-16 units is ample.
  std::array<UChar, 16> mapped{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t mapped_length =
      direction == CaseDirection::Lower
          ? u_strToLower(mapped.data(), static_cast<int32_t>(mapped.size()), source.data(),
                         source_length, "", &status)
          : u_strToUpper(mapped.data(), static_cast<int32_t>(mapped.size()), source.data(),
                         source_length, "", &status);
  if (U_FAILURE(status) || mapped_length > static_cast<int32_t>(mapped.size())) {
    return std::u32string(1, code_point);
  }
  std::u32string result;
  for (int32_t i = 0; i < mapped_length;) {
    UChar32 c = 0;
    U16_NEXT(mapped.data(), i, mapped_length, c);
    result.push_back(static_cast<char32_t>(c));
  }
  return result;
}

std::optional<std::string> map_case_utf8(std::string_view utf8, CaseDirection direction) {
  // The ASCII run at the start (the whole of most names) is copied and
  // mapped in place: this runs for every name looked up by its key.
  std::size_t offset = 0;
  while (offset < utf8.size() && static_cast<unsigned char>(utf8[offset]) < 0x80) ++offset;
  std::string out(utf8.substr(0, offset));
  const char first = direction == CaseDirection::Lower ? 'A' : 'a';
  for (char& c : out) {
    if (static_cast<unsigned char>(c - first) < 26) c = static_cast<char>(c ^ 0x20);
  }
  if (offset == utf8.size()) return out;
  out.reserve(utf8.size());
  while (offset < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[offset]);
    if (lead < 0x80) {
      char c = static_cast<char>(lead);
      if (direction == CaseDirection::Lower && c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (direction == CaseDirection::Upper && c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
      out.push_back(c);
      ++offset;
      continue;
    }
    const auto code_point = decode_at(utf8, offset);
    if (!code_point) {
      return std::nullopt;
    }
    for (const char32_t mapped : map_case(*code_point, direction)) {
      append_utf8(out, mapped);
    }
  }
  return out;
}

// Length of the White_Space code point at the start of text, 0 when there is none.
// With ascii_only, only ASCII whitespace counts.
std::size_t white_space_prefix(std::string_view text, bool ascii_only) {
  if (text.empty()) {
    return 0;
  }
  if (ascii_only || static_cast<unsigned char>(text[0]) < 0x80) {
    return is_ascii_white_space(static_cast<unsigned char>(text[0])) ? 1 : 0;
  }
  std::size_t offset = 0;
  const auto code_point = decode_at(text, offset);
  return code_point && is_white_space(*code_point) ? offset : 0;
}

// Length of the White_Space code point that ends text, 0 when there is none.
std::size_t white_space_suffix(std::string_view text, bool ascii_only) {
  if (text.empty()) {
    return 0;
  }
  const auto last = static_cast<unsigned char>(text.back());
  if (ascii_only || last < 0x80) {
    return is_ascii_white_space(last) ? 1 : 0;
  }
  // Step back over at most three continuation bytes to the lead byte.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t offset = start;
  const auto code_point = decode_at(text, offset);
  if (!code_point || offset != text.size() || !is_white_space(*code_point)) {
    return 0;
  }
  return text.size() - start;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (static_cast<unsigned char>(bytes[offset]) < 0x80) {
      ++offset;
    } else if (!decode_at(bytes, offset)) {
      return false;
    }
  }
  return true;
}

std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& offset) {
  return decode_at(utf8, offset);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (auto code_point = decode_at(bytes, offset)) {
      append_utf8(out, *code_point);
    } else {
      append_utf8(out, kReplacementCharacter);
      ++offset;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    code_point = kReplacementCharacter;
  }
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::u32string full_lowercase(char32_t code_point) {
  return map_case(code_point, CaseDirection::Lower);
}

std::u32string full_uppercase(char32_t code_point) {
  return map_case(code_point, CaseDirection::Upper);
}

std::optional<std::string> lowercase_utf8(std::string_view utf8) {
  return map_case_utf8(utf8, CaseDirection::Lower);
}

std::optional<std::string> uppercase_utf8(std::string_view utf8) {
  return map_case_utf8(utf8, CaseDirection::Upper);
}

bool is_white_space(char32_t code_point) {
  if (code_point > 0x10FFFF) {
    return false;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view utf8) {
  const bool ascii_only = !is_valid_utf8(utf8);
  while (const std::size_t n = white_space_prefix(utf8, ascii_only)) {
    utf8.remove_prefix(n);
  }
  while (const std::size_t n = white_space_suffix(utf8, ascii_only)) {
    utf8.remove_suffix(n);
  }
  return utf8;
}

namespace {

// The next word of `utf8` from `offset` on, the white space before it
// passed over, with `offset` moved past it; empty at the end of the text.
std::string_view next_word(std::string_view utf8, std::size_t& offset, bool ascii_only) {
  while (offset < utf8.size()) {
    const std::size_t space = white_space_prefix(utf8.substr(offset), ascii_only);
    if (space == 0) break;
    offset += space;
  }
  const std::size_t word_start = offset;
  while (offset < utf8.size() && white_space_prefix(utf8.substr(offset), ascii_only) == 0) {
    if (ascii_only) {
      ++offset;
    } else {
      // Valid text: step over the whole code point.
      decode_at(utf8, offset);
    }
  }
  return utf8.substr(word_start, offset - word_start);
}

}  // namespace

std::string_view first_white_space_word(std::string_view utf8) {
  std::size_t offset = 0;
  return next_word(utf8, offset, !is_valid_utf8(utf8));
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  const bool ascii_only = !is_valid_utf8(utf8);
  std::vector<std::string_view> words;
  std::size_t offset = 0;
  for (auto word = next_word(utf8, offset, ascii_only); !word.empty(); word = next_word(utf8, offset, ascii_only)) {
    words.push_back(word);
  }
  return words;
}

}  // namespace brellix::support
