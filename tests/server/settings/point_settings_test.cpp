#include "settings/point_settings.h"

#include <gtest/gtest.h>

namespace brellix::settings {
namespace {

TEST(PointSettings, DefaultDocumentRoundTrips) {
  EXPECT_EQ(kDefaultPointSettingsJson.size(), 454u);
  EXPECT_EQ(serialize_point_settings(default_point_settings()), kDefaultPointSettingsJson);
  EXPECT_EQ(read_point_settings_text(kDefaultPointSettingsJson), default_point_settings());
  EXPECT_TRUE(point_settings_valid(default_point_settings()));
}

TEST(PointSettings, UpgradeAddsOnlyAMissingNegativeLimit) {
  std::string without(kDefaultPointSettingsJson);
  without.erase(without.find(R"(,"negativeLimit":0)"), std::string_view(R"(,"negativeLimit":0)").size());
  EXPECT_EQ(upgrade_points_settings_json(without), std::string(kDefaultPointSettingsJson));

  std::string five(kDefaultPointSettingsJson);
  five.replace(five.find(R"("negativeLimit":0)"), std::string_view(R"("negativeLimit":0)").size(), R"("negativeLimit":5)");
  EXPECT_EQ(upgrade_points_settings_json(five), five);

  for (std::string_view bad : {"[]", "not json", "{}", R"({"enabled":true})"}) {
    EXPECT_FALSE(upgrade_points_settings_json(bad)) << bad;
  }
  std::string extra(kDefaultPointSettingsJson);
  extra.insert(1, R"("unknown":1,)");
  EXPECT_FALSE(read_point_settings_text(extra));
}

TEST(PointSettings, ValidityRule) {
  auto settings = default_point_settings();
  settings.negative_limit = -1;
  EXPECT_FALSE(point_settings_valid(settings));
  settings = default_point_settings();
  settings.browse_queue_block.share_size.value = 0;  // disabled, still refused
  EXPECT_FALSE(point_settings_valid(settings));
}

}  // namespace
}  // namespace brellix::settings
