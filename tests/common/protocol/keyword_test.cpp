#include "protocol/keyword.h"

#include <gtest/gtest.h>

#include "encoding/cp932.h"

namespace brellix::protocol {
namespace {

std::string sjis(std::string_view utf8) {
  auto bytes = encoding::encode_cp932(utf8);
  EXPECT_TRUE(bytes.has_value()) << utf8;
  return bytes.value_or("");
}

TEST(Keyword, FullWidthFoldsToTheAsciiKey) {
  // ＡＢＣ１２３ｘｙｚ folded and canonicalised equals abc123xyz.
  const std::string full = sjis("\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93"
                                "\xef\xbd\x98\xef\xbd\x99\xef\xbd\x9a");
  const std::string folded = fold_fullwidth_alphanumerics(full);
  EXPECT_EQ(folded, "ABC123xyz");
  EXPECT_EQ(canonical_keyword_bytes(folded), "abc123xyz");
  EXPECT_EQ(canonical_keyword_bytes("ABC123xyz"), "abc123xyz");
}

TEST(Keyword, FoldLeavesOtherInputAlone) {
  const std::string cases[] = {
      "",
      "plain",
      "\xff\xfe not cp932",
      sjis("\xe6\x97\xa5\xe6\x9c\xac"),             // 日本: nothing to fold
      sjis("\xef\xbc\x81"),                         // ！ is not a letter or digit
      // A user-defined character decodes but cannot be encoded again, so the
      // folded text has no CP932 form and the word stays as it came.
      "\xf0\x40" + sjis("\xef\xbc\xa1"),            // U+E000 then Ａ
  };
  for (const std::string& input : cases) EXPECT_EQ(fold_fullwidth_alphanumerics(input), input);
  // Only the letters change in a mixed word; the trail byte 0x5A of a kanji
  // is not a capital Z to lower-case.
  const std::string mixed = sjis("\xe3\x83\x86\xef\xbd\x93\xef\xbd\x94");  // テｓｔ
  EXPECT_EQ(fold_fullwidth_alphanumerics(mixed), sjis("\xe3\x83\x86") + "st");
}

TEST(Keyword, CanonicalForm) {
  struct Case {
    std::string input;
    std::expected<std::string, KeywordError> expected;
  };
  // 漢字 ひらがな カタカナ ｶﾀｶﾅ with ASCII capitals
  const std::string japanese = sjis(
      "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\xb2\xe3\x82\x89\xe3\x82\xab\xe3\x82\xbf\xef\xbd\xb6\xef\xbe\x80MP3");
  const std::string zen = sjis("\xe5\x85\xa8");  // 全 = 0x91 0x53: trail byte 'S'
  const Case cases[] = {
      {japanese, japanese.substr(0, japanese.size() - 3) + "mp3"},
      {zen + "AZ", zen + "az"},
      {sjis("\xe2\x85\xa1"), sjis("\xe2\x85\xa1")},                            // Ⅱ accepted
      {sjis("\xe3\x80\x80x"), sjis("\xe3\x80\x80x")},                          // ideographic space
      {"", std::unexpected(KeywordError::Empty)},
      {sjis("\xe2\x85\xa0"), std::unexpected(KeywordError::UnsupportedCharacter)},  // Ⅰ
      {sjis("\xef\xbc\x81"), std::unexpected(KeywordError::UnsupportedCharacter)},  // ！
      {sjis("\xce\xb1"), std::unexpected(KeywordError::UnsupportedCharacter)},      // α
      {sjis("\xd0\x96"), std::unexpected(KeywordError::UnsupportedCharacter)},      // Ж
      {sjis("\xe2\x99\xaa"), std::unexpected(KeywordError::UnsupportedCharacter)},  // ♪
      {"\x80", std::unexpected(KeywordError::UnsupportedCharacter)},
      {"ab\x82", std::unexpected(KeywordError::InvalidEncoding)},
      {"\xff", std::unexpected(KeywordError::InvalidEncoding)},
      {"\xf0\x40", std::unexpected(KeywordError::InvalidEncoding)},  // private use: no way back
      {"\x87\x90", std::unexpected(KeywordError::InvalidEncoding)},  // ≒ written with its NEC duplicate
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_keyword_bytes(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace brellix::protocol
