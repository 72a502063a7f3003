#include "protocol/user_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace brellix::protocol {
namespace {

TEST(UserMode, TableBitsMakeTheAllCategoriesMask) {
  std::uint64_t all = 0;
  for (const UserModeCategory& category : kUserModeCategories) {
    EXPECT_EQ(all & category.bit, 0u) << category.keyword << " repeats a bit";
    all |= category.bit;
  }
  EXPECT_EQ(all, kAllUserModeCategories);
}

TEST(UserMode, ApplyTokens) {
  constexpr std::uint64_t kAll = kAllUserModeCategories;
  struct Case {
    std::uint64_t mask;
    std::string_view text;
    bool privileged;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, "-KILL +LEVEL", true, 0x200},
      {0x400, "-KILL +LEVEL", true, 0x200},
      {0, "-KILL +LEVEL", false, 0},
      {0, "-ERROR", false, 0x2},
      {0x6, "+ANNOUNCE", false, 0x2},
      {0, "-kill", true, 0x200},
      {0, "-KiLl", true, 0x200},
      {0, "KILL", true, 0},
      {0, "-KIL -KILLS", true, 0},
      {0, "NONE", true, kAll},
      {0, "none", false, kAll},
      {~std::uint64_t{0}, "ALL", true, ~kAll},
      {~std::uint64_t{0}, "all", false, ~kAll},
      {0, "NONE +ERROR", false, kAll & ~std::uint64_t{0x2}},
      {0, "NONE +KILL", false, kAll},
      {0, "-ALL", true, 0},
      {kAll, "+NONE", true, kAll},
      {0, "- +", true, 0},
      {0, "-KILL  -LEVEL", true, 0x200},
      {0, "\"-KILL\" \"\" -LEVEL", true, 0x600},
      {0, "-SAMENIC -SFRIEND", true, 0x28000000},
      {0, "", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " privileged=" << c.privileged);
    EXPECT_EQ(apply_user_mode_tokens(c.mask, c.text, c.privileged), c.expected);
  }
}

TEST(UserMode, ReportListsTheCategoriesThatAreOn) {
  const std::string everything = user_mode_report(0, true);
  EXPECT_TRUE(everything.starts_with("ERROR ANNOUNCE MBAN ")) << everything;
  EXPECT_TRUE(everything.ends_with(" PING LEECH SAMENIC")) << everything;
  EXPECT_EQ(std::count(everything.begin(), everything.end(), ' '), 26);
  EXPECT_EQ(user_mode_report(0, false), "ERROR ANNOUNCE");
  EXPECT_EQ(user_mode_report(0x2, false), "ANNOUNCE");
  EXPECT_EQ(user_mode_report(kAllUserModeCategories, true), "");
  EXPECT_EQ(user_mode_report(kAllUserModeCategories, false), "");
  EXPECT_EQ(user_mode_report(kAllUserModeCategories & ~std::uint64_t{0x200 | 0x4}, true),
            "ANNOUNCE KILL");
}

TEST(UserMode, NameOfOneBit) {
  struct Case {
    std::uint64_t bits;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0x200, "KILL"},       {0x100000, "CHANNEL"}, {0x20000000, "SFRIEND"},
      {0x2, "ERROR"},        {0x8, std::nullopt},   {0x80000, std::nullopt},
      {0x1, std::nullopt},   {0x6, std::nullopt},   {0x40000000, std::nullopt},
      {0, std::nullopt},     {std::uint64_t{1} << 63, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(user_mode_name(c.bits), c.name);
  }
}

}  // namespace
}  // namespace brellix::protocol
