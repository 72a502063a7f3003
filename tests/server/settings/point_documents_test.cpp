// The point settings documents: the built-in default document, every key
// required in both forms, the two enumerations and the written form.
#include "settings/point_documents.h"

#include <gtest/gtest.h>

#include "sub_document_paths.h"

namespace brellix::settings {
namespace {

using testing::Case;
using testing::check_cases;
using testing::paths_of;
using testing::read_text_as;

const auto kSettings = paths_of(&deserialize_point_settings, &deserialize_point_settings_value);
const auto kBlock = paths_of(&deserialize_point_block_settings, &deserialize_point_block_settings_value);
const auto kCount = paths_of(&deserialize_point_count_threshold, &deserialize_point_count_threshold_value);
const auto kSize = paths_of(&deserialize_point_size_threshold, &deserialize_point_size_threshold_value);
const auto kUnit = testing::codec_paths<EnumCodec<PointSizeUnit>>();
const auto kCombination =
    testing::codec_paths<EnumCodec<PointBlockCombination>>();

// The values of the points store's built-in document.
PointSettings built_in_defaults() {
  const PointBlockSettings search{{false, 1000}, {false, 10, PointSizeUnit::Gb}, PointBlockCombination::Or};
  PointBlockSettings browse = search;
  browse.share_size.value = 20;
  return PointSettings{true, 10, 7, 1, 10, 10, false, 0, search, browse};
}

TEST(PointDocuments, BuiltInDefaultDocumentIsCompactAndReadsBack) {
  const std::string text = write_point_settings(built_in_defaults());
  EXPECT_EQ(text.size(), 454u);
  EXPECT_TRUE(text.starts_with(R"({"enabled":true,"initialGrant":10,"channelMessageCredit":7,)")) << text;
  EXPECT_NE(text.find(R"("searchBlock":{"shareCount":{"enabled":false,"value":1000},)"
                      R"("shareSize":{"enabled":false,"value":10,"unit":"gb"},"combination":"or"})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_point_settings_document(text), built_in_defaults());
  EXPECT_EQ(deserialize_point_settings_value(nlohmann::json::parse(text)), built_in_defaults());
}

TEST(PointDocuments, ArrayFormsNestAndMatchTheObjectForm) {
  const std::string_view array_form =
      R"([true,10,7,1,10,10,false,0,[[false,1000],[false,10,"gb"],"or"],)"
      R"([{"enabled":false,"value":1000},[false,20,{"gb":null}],{"or":null}]])";
  EXPECT_EQ(read_point_settings_document(array_form), built_in_defaults());
  EXPECT_EQ(deserialize_point_settings_value(nlohmann::json::parse(array_form)), built_in_defaults());
  // Amounts may be negative here; the points store refuses them after reading.
  auto negative = read_text_as(R"([false,-5,0,0,0,0,true,-9223372036854775808,
      [[true,3],[true,1,"mb"],"and"],[[false,1],[false,1,"gb"],"or"]])",
                               &deserialize_point_settings);
  ASSERT_TRUE(negative) << describe(negative.error());
  EXPECT_EQ(negative->initial_grant, -5);
  EXPECT_EQ(negative->negative_limit, INT64_MIN);
  EXPECT_EQ(negative->search_block.share_count, (PointCountThreshold{true, 3}));
  EXPECT_EQ(negative->search_block.share_size.unit, PointSizeUnit::Mb);
  EXPECT_EQ(negative->search_block.combination, PointBlockCombination::And);
}

TEST(PointDocuments, FailureWords) {
  const std::string settings_keys =
      "one of `enabled`, `initialGrant`, `channelMessageCredit`, `acceptedSearchCost`, `transferRequesterCost`, "
      "`transferSharerReward`, `userTransferModPlusOnly`, `negativeLimit`, `searchBlock`, `browseQueueBlock`";
  std::string without_browse = write_point_settings(built_in_defaults());
  without_browse.erase(without_browse.find(R"(,"browseQueueBlock")"));
  without_browse += "}";
  const Case cases[] = {
      {&kCount, R"({"enabled":true})", "missing field `value` at line 1 column 16"},
      {&kCount, R"({"enabled":true,"value":1,"comment":""})",
       "unknown field `comment`, expected `enabled` or `value` at line 1 column 35"},
      {&kCount, R"({"enabled":true,"value":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {&kCount, R"({"enabled":true,"value":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {&kCount, R"({"enabled":true,"value":0})", "ok"},
      {&kCount, R"({"value":1,"value":1})", "duplicate field `value` at line 1 column 18",
       "missing field `enabled`"},
      {&kCount, "[true]", "invalid length 1, expected struct PointCountThreshold with 2 elements at line 1 column 6"},
      {&kCount, "[true,5,6]", "trailing characters at line 1 column 9",
       "invalid length 3, expected fewer elements in array"},
      {&kCount, "[true,5]", "ok"},
      {&kSize, R"({"enabled":true,"value":1,"unit":"GB"})",
       "unknown variant `GB`, expected `mb` or `gb` at line 1 column 37"},
      {&kSize, R"({"enabled":true,"value":1,"size":1})",
       "unknown field `size`, expected one of `enabled`, `value`, `unit` at line 1 column 32"},
      {&kSize, "[true,1]", "invalid length 2, expected struct PointSizeThreshold with 3 elements at line 1 column 8"},
      {&kBlock, R"({"shareCount":[true,1],"shareSize":[true,1,"gb"]})",
       "missing field `combination` at line 1 column 49"},
      {&kBlock, R"({"shareCount":null})",
       "invalid type: null, expected struct PointCountThreshold at line 1 column 18"},
      {&kBlock, "[[true,1]]", "invalid length 1, expected struct PointBlockSettings with 3 elements at line 1 column 10"},
      {&kSettings, without_browse, "missing field `browseQueueBlock` at line 1 column 317"},
      {&kSettings, R"({"searchBlock":null})", "invalid type: null, expected struct PointBlockSettings at line 1 column 19"},
      {&kSettings, R"({"initialGrant":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35"},
      {&kSettings, R"({"Enabled":true})", "unknown field `Enabled`, expected " + settings_keys + " at line 1 column 10"},
      {&kSettings, "[true,1,2,3,4,5,false,0,[[true,1],[true,1,\"gb\"],\"or\"]]",
       "invalid length 9, expected struct PointSettings with 10 elements at line 1 column 54"},
      {&kSettings, "{}", "missing field `enabled` at line 1 column 2"},
      {&kSettings, "7", "invalid type: integer `7`, expected struct PointSettings at line 1 column 1"},
      {&kUnit, R"("mb")", "ok"},
      {&kUnit, R"({"gb":null})", "ok"},
      {&kUnit, R"("Mb")", "unknown variant `Mb`, expected `mb` or `gb` at line 1 column 4"},
      {&kCombination, R"("and")", "ok"},
      {&kCombination, "true", "expected value at line 1 column 1",
       "invalid type: boolean `true`, expected string or map"},
  };
  check_cases(cases);
  // A strict document meets the foreign key before its end-of-object checks on
  // the value path, whose walk is sorted.
  EXPECT_EQ(deserialize_point_count_threshold_value(nlohmann::json::parse(R"({"zeta":1,"value":1})")).error(),
            value_error("unknown field `zeta`, expected `enabled` or `value`"));
}

TEST(PointDocuments, CombinationWordsDifferFromTheMinimumShareTable) {
  TextReader reader(R"("or")");
  EXPECT_EQ(testing::codec_text<EnumCodec<PointBlockCombination>>(reader), PointBlockCombination::Or);
  EXPECT_EQ(static_cast<int>(PointBlockCombination::Or), 1);
  EXPECT_EQ(static_cast<int>(match_word<MinShareCombination>("or").value()), 0);
}

}  // namespace
}  // namespace brellix::settings
