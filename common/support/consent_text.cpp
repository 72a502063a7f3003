#include "support/consent_text.h"

#include <array>

#include "support/unicode.h"

namespace brellix::support {

namespace {

// U+FF66 to U+FF9D and their full-width katakana.
constexpr std::array<char16_t, 0xFF9D - 0xFF66 + 1> kHalfWidthKatakana = {
    u'ヲ', u'ァ', u'ィ', u'ゥ', u'ェ', u'ォ', u'ャ', u'ュ', u'ョ', u'ッ', u'ー', u'ア', u'イ', u'ウ', u'エ', u'オ',
    u'カ', u'キ', u'ク', u'ケ', u'コ', u'サ', u'シ', u'ス', u'セ', u'ソ', u'タ', u'チ', u'ツ', u'テ', u'ト', u'ナ',
    u'ニ', u'ヌ', u'ネ', u'ノ', u'ハ', u'ヒ', u'フ', u'ヘ', u'ホ', u'マ', u'ミ', u'ム', u'メ', u'モ', u'ヤ', u'ユ',
    u'ヨ', u'ラ', u'リ', u'ル', u'レ', u'ロ', u'ワ', u'ン',
};

constexpr char32_t kHalfVoiced = 0xFF9E;
constexpr char32_t kHalfSemiVoiced = 0xFF9F;

// The voiced form of a full-width letter, or 0 when it has none here.
char32_t voiced(char32_t letter) {
  if (letter == U'ウ') return U'ヴ';
  if (letter == U'ッ') return 0;
  if (letter >= U'カ' && letter <= U'ト') {
    // カ to チ step by two (ガ between); ッ at U+30C3 shifts the rest by one.
    const char32_t base = letter <= U'チ' ? U'カ' : U'ツ';
    if ((letter - base) % 2 == 0) return letter + 1;
    return 0;
  }
  if (letter >= U'ハ' && letter <= U'ホ' && (letter - U'ハ') % 3 == 0) return letter + 1;
  return 0;
}

char32_t semi_voiced(char32_t letter) {
  if (letter >= U'ハ' && letter <= U'ホ' && (letter - U'ハ') % 3 == 0) return letter + 2;
  return 0;
}

}  // namespace

std::string normalize_consent_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t at = offset;
    auto point = support::next_code_point(text, at);
    if (!point) {
      out += text[offset++];
      continue;
    }
    offset = at;
    char32_t c = *point;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      support::append_utf8(out, c - 0xFF01 + 0x21);
      continue;
    }
    if (c == 0x3000) {
      out += ' ';
      continue;
    }
    if (c >= 0xFF66 && c <= 0xFF9D) {
      char32_t letter = kHalfWidthKatakana[c - 0xFF66];
      std::size_t next_at = offset;
      if (auto mark = support::next_code_point(text, next_at)) {
        const char32_t combined = *mark == kHalfVoiced       ? voiced(letter)
                                  : *mark == kHalfSemiVoiced ? semi_voiced(letter)
                                                             : 0;
        if (combined != 0) {
          letter = combined;
          offset = next_at;
        }
      }
      support::append_utf8(out, letter);
      continue;
    }
    if (c == kHalfVoiced) c = 0x309B;
    if (c == kHalfSemiVoiced) c = 0x309C;
    support::append_utf8(out, c);
  }
  return std::string(support::trim_white_space(out));
}

}  // namespace brellix::support
