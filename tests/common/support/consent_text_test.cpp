#include <gtest/gtest.h>

#include <string_view>

#include "support/consent_text.h"

namespace brellix::support {
namespace {

TEST(ConsentText, FoldsWidthsAndTrims) {
  struct Case {
    std::string_view input;
    std::string_view folded;
  };
  constexpr Case kCases[] = {
      {"ｶﾞ", "ガ"},                        // ka + voiced mark
      {"ﾊﾟ", "パ"},                        // ha + semi-voiced mark
      {"ﾊﾞﾋﾟﾌﾞﾍﾟﾎﾞ", "バピブペボ"},
      {"ﾂﾞﾄﾞﾁﾞ", "ヅドヂ"},
      {"ｳﾞ", "ヴ"},
      {"ｱﾞ", "ア\u309B"},                  // no voiced form: the mark stays on its own
      {"ｯﾞ", "ッ\u309B"},
      {"ｶﾟ", "カ\u309C"},                  // ka has no semi-voiced form
      {"ﾞ", "\u309B"},                     // a lone mark
      {"カﾞ", "カ\u309B"},                 // a full-width letter is not combined
      {"ｦｧｰﾝ", "ヲァーン"},
      {"ＯＫ", "OK"},                      // full-width letters, case kept
      {"！～", "!~"},
      {"\u3000同意します\u3000", "同意します"},
      {"  a\u3000b  ", "a b"},
      {"", ""},
      {"\xff", "\xff"},                    // not UTF-8: passed through
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_consent_text(c.input), c.folded) << c.input;
}

}  // namespace
}  // namespace brellix::support
