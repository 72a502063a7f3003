#include "texts/help_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "observability/version.h"

namespace brellix::texts {
namespace {

constexpr auto kEn = ProtocolLocale::En;

std::vector<std::string> texts_of(std::initializer_list<Key> keys) {
  std::vector<std::string> out;
  for (Key key : keys) out.emplace_back(lookup_protocol_text(key, kEn));
  return out;
}

bool contains(const std::vector<std::string>& lines, Key key) {
  return std::find(lines.begin(), lines.end(), lookup_protocol_text(key, kEn)) != lines.end();
}

TEST(HelpLinesTest, VisibilityByAudienceClass) {
  struct Case {
    std::uint8_t audience;
    std::uint32_t level;
    bool console, op, topic, shown;
  };
  constexpr Case kCases[] = {
      {0, 0, false, false, false, true},  {1, 1, false, false, false, false},
      {1, 2, false, false, false, true},  {2, 2, false, false, false, false},
      {2, 3, false, false, false, true},  {3, 3, false, false, false, false},
      {3, 4, false, false, false, true},  {4, 0, false, false, false, true},
      {4, 5, true, false, false, false},  {5, 0, false, false, false, false},
      {5, 5, true, false, false, true},   {6, 3, false, false, false, true},
      {6, 4, false, false, false, false}, {7, 5, true, false, true, false},
      {7, 0, false, true, false, true},   {8, 0, false, false, true, true},
      {8, 0, false, true, false, true},   {8, 5, true, false, false, false},
      {9, 5, true, true, true, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(help_line_visible(c.audience, c.level, c.console, c.op, c.topic), c.shown)
        << int(c.audience) << " level " << c.level;
  }
}

TEST(HelpLinesTest, VersionIsFilledAndTheListingEndsWithAStop) {
  const auto lines =
      collect_level_filtered_text_lines(kServerHelpTable, kEn, 0, false, false, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), observability::format_server_version_id() + " help.");
  EXPECT_EQ(lines.back(), ".");
  const HelpLine twice[] = {{Key::SERVER_HELP_1, 0}, {Key::ADMIN_HELP_1, 0}};
  auto table = std::make_unique<OverrideTable>();
  table->slots[key_slot(Key::ADMIN_HELP_1)] = "{version}/{version}";
  install_override_table(std::move(table));
  const auto replaced = collect_level_filtered_text_lines(twice, kEn, 0, false, false, false);
  install_override_table(nullptr);
  const auto version = observability::format_server_version_id();
  EXPECT_EQ(replaced[1], version + "/" + version);
  EXPECT_EQ(collect_level_filtered_text_lines({}, kEn, 0, false, false, false),
            std::vector<std::string>{"."});
}

TEST(HelpLinesTest, AdministratorsSeeShowFormsAndElitesTheChangeForms) {
  const auto admin =
      collect_level_filtered_text_lines(kAdminHelpTable, kEn, 3, false, false, false);
  EXPECT_TRUE(contains(admin, Key::ADMIN_HELP_23));   // set, show only
  EXPECT_FALSE(contains(admin, Key::ADMIN_HELP_22));  // set, show and change
  const auto elite =
      collect_level_filtered_text_lines(kAdminHelpTable, kEn, 4, false, false, false);
  EXPECT_TRUE(contains(elite, Key::ADMIN_HELP_22));
  EXPECT_FALSE(contains(elite, Key::ADMIN_HELP_23));
  // The console sees no title line (class 4) but the setpasswords line (class 5).
  const auto console =
      collect_level_filtered_text_lines(kServerHelpTable, kEn, 5, true, false, false);
  EXPECT_FALSE(contains(console, Key::SERVER_HELP_1));
  EXPECT_TRUE(contains(console, Key::SERVER_HELP_15));
}

TEST(HelpLinesTest, ChannelTableForAPlainUser) {
  const auto lines =
      collect_level_filtered_text_lines(kChannelHelpTable, kEn, 1, false, false, false);
  std::vector<std::string> expected{observability::format_server_version_id() + " help."};
  for (auto& t : texts_of({Key::CHANNEL_HELP_2, Key::CHANNEL_HELP_10, Key::CHANNEL_HELP_13,
                           Key::CHANNEL_HELP_14, Key::CHANNEL_HELP_15, Key::CHANNEL_HELP_16,
                           Key::CHANNEL_HELP_22, Key::CHANNEL_HELP_27, Key::CHANNEL_HELP_POINT,
                           Key::CHANNEL_HELP_35, Key::CHANNEL_HELP_36, Key::CHANNEL_HELP_38})) {
    expected.push_back(t);
  }
  expected.emplace_back(".");
  EXPECT_EQ(lines, expected);
  const auto with_topic =
      collect_level_filtered_text_lines(kChannelHelpTable, kEn, 1, false, false, true);
  EXPECT_EQ(with_topic.size(), expected.size() + 1);
  EXPECT_TRUE(contains(with_topic, Key::CHANNEL_HELP_32));
}

}  // namespace
}  // namespace brellix::texts
