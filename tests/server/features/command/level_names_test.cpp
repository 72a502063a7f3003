// Level words and the display-name table.
#include "features/command/level_names.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brellix::features {
namespace {

TEST(LevelWords, ParseTable) {
  struct Case {
    std::string_view word;
    std::optional<std::uint8_t> level;
  };
  const Case cases[] = {
      {"ADMIN", 3}, {"Admin", 3}, {"administrator", 3}, {"MoDeRaToR", 2}, {"console", 5}, {"5", 5},
      {"0", 0},     {"leech", 0}, {"User", 1},          {"ELITE", 4},     {"mod", {}},    {"6", {}},
      {"05", {}},   {"", {}},     {" user", {}},        {"user ", {}},    {"\xEF\xBC\xA1" "dmin", {}},
      {"userx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level_word(c.word), c.level) << c.word;
}

TEST(LevelNames, CustomNamesAndPoisonedFallback) {
  LevelNameTable names(std::array<std::string, 6>{"Leech", "User", "Mod", "Boss", "VIP", "Root"});
  EXPECT_EQ(level_display_name(names, 4), "VIP");
  auto all = snapshot_level_names(names);
  EXPECT_EQ(all, (std::array<std::string, 6>{"Leech", "User", "Mod", "Boss", "VIP", "Root"}));

  try {
    auto guard = names.write();
    ASSERT_TRUE(guard);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(level_display_name(names, 3), "Admin");
  EXPECT_EQ(snapshot_level_names(names)[5], "Console");
}

}  // namespace
}  // namespace brellix::features
