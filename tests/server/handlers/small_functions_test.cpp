#include "handlers/small_functions.h"

#include <gtest/gtest.h>

namespace brellix::handlers {
namespace {

using Kind = settings::OpenNapSettingsErrorKind;

TEST(SmallFunctions, LegacySetFailureClasses) {
  const std::pair<Kind, std::uint8_t> cases[] = {
      {Kind::InvalidSettings, 0}, {Kind::RevisionConflict, 1},     {Kind::SettingsNotInitialized, 2},
      {Kind::Persistence, 2},     {Kind::InvalidStoredSettings, 2}, {Kind::RevisionOverflow, 2},
      {Kind::InvalidUpdater, 2},
  };
  for (auto [kind, expected] : cases) {
    EXPECT_EQ(legacy_set_failure_class(settings::OpenNapSettingsError::of(kind)), expected);
  }
}

TEST(SmallFunctions, UnseenNamesKeepFirstOccurrences) {
  std::unordered_set<std::string> seen;
  EXPECT_EQ(keep_unseen_name(seen, "leech"), "leech");
  EXPECT_EQ(keep_unseen_name(seen, "leech"), std::nullopt);
  EXPECT_EQ(keep_unseen_name(seen, "user"), "user");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(keep_unseen_name_value(seen, "say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(keep_unseen_name_value(seen, "user"), std::nullopt);
}

TEST(SmallFunctions, KnownConfigEntriesCount) {
  const std::vector<KnownConfigEntry> known{{"Server", "Name"}, {"Server", "Port"}, {"Misc", "Motd"}};
  const std::vector<ConfigSection> file{
      {"SERVER", {{"name", "hub"}, {"Motd", "x"}}},
      {"server", {{"port", "8888"}}},  // a second section of the name is not read
      {"misc", {{"MOTD", "hello"}}},
  };
  EXPECT_EQ(count_known_config_entries(known, file), 2u);
  EXPECT_EQ(count_known_config_entries(known, {}), 0u);
}

TEST(SmallFunctions, ForceEnterSettingsCompareRulesInOrder) {
  settings::ForceEnterSettings a;
  a.rules = {{"#Lobby", {}}, {"#help", {}}};
  auto same = a;
  EXPECT_TRUE(force_enter_settings_equal(a, same));
  auto reordered = a;
  std::swap(reordered.rules[0], reordered.rules[1]);
  EXPECT_FALSE(force_enter_settings_equal(a, reordered));
  auto other_case = a;
  other_case.rules[0].channel_name = "#lobby";
  EXPECT_FALSE(force_enter_settings_equal(a, other_case));
  auto settle = a;
  settle.share_settle_secs = 11;
  EXPECT_FALSE(force_enter_settings_equal(a, settle));
}

TEST(SmallFunctions, PasswordReissueLinesFollowTheSelection) {
  const std::vector<ImportUserLine> users{{true, 3}, {false, 7}, {false, 9}, {true, 12}};
  EXPECT_EQ(password_reissue_lines({2, 0, 1}, users), (std::vector<std::uint64_t>{9, 7}));
  EXPECT_TRUE(password_reissue_lines({}, users).empty());
  EXPECT_TRUE(password_reissue_lines({0, 3}, users).empty());
}

}  // namespace
}  // namespace brellix::handlers
