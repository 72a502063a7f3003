// Force-enter settings, rules and level lists: required keys and defaults in
// both forms, the level words, and the written form.
#include "settings/force_enter.h"

#include <gtest/gtest.h>

#include "sub_document_paths.h"

namespace brellix::settings {
namespace {

using testing::Case;
using testing::check_cases;
using testing::paths_of;
using testing::read_text_as;

const auto kSettings = paths_of(&deserialize_force_enter_settings, &deserialize_force_enter_settings_value);
const auto kRule = paths_of(&deserialize_force_enter_rule, &deserialize_force_enter_rule_value);
const auto kLevels = testing::codec_paths<ListCodec<EnumCodec<ForceEnterLevel>>>();

constexpr std::string_view kSettingsKeys =
    "one of `enabled`, `confinementEnabled`, `membershipGateEnabled`, `excludeFromMembershipGate`, `rules`, "
    "`shareSettleSecs`";
constexpr std::string_view kLevelWords = "one of `leech`, `user`, `moderator`, `admin`, `elite`";

TEST(ForceEnter, SettingsFormsAndDefaults) {
  const ForceEnterRule lobby{"#lobby", {ForceEnterLevel::User, ForceEnterLevel::Admin}};
  struct Row {
    std::string_view json;
    ForceEnterSettings expected;
  };
  const Row rows[] = {
      {R"({"enabled":true,"confinementEnabled":false,"membershipGateEnabled":true,
           "excludeFromMembershipGate":true,"rules":[],"shareSettleSecs":0})",
       {true, false, true, true, {}, 0}},
      // The two defaulted keys left out.
      {R"({"rules":[],"excludeFromMembershipGate":false,"confinementEnabled":true,"enabled":false})",
       {false, true, false, false, {}, 10}},
      {R"([true,false,false,true,[]])", {true, false, false, true, {}, 10}},
      {R"([true,true,true,false,[["#lobby",["user","admin"]]],18446744073709551615])",
       {true, true, true, false, {lobby}, 18446744073709551615u}},
      {R"({"enabled":true,"confinementEnabled":true,"excludeFromMembershipGate":false,
           "rules":[{"levels":["user",{"admin":null}],"channelName":"#lobby"}]})",
       {true, true, false, false, {lobby}, 10}},
      // Empty names, empty level lists and repeats are the settings load's business.
      {R"({"enabled":true,"confinementEnabled":true,"excludeFromMembershipGate":false,
           "rules":[["",[]],["",["elite","elite"]]]})",
       {true, true, false, false, {{"", {}}, {"", {ForceEnterLevel::Elite, ForceEnterLevel::Elite}}}, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(read_text_as(row.json, &deserialize_force_enter_settings), row.expected);
    EXPECT_EQ(deserialize_force_enter_settings_value(nlohmann::json::parse(row.json)), row.expected);
  }
}

TEST(ForceEnter, FailureWords) {
  const std::string unknown_mode = "unknown field `mode`, expected " + std::string(kSettingsKeys);
  const std::string owner = "unknown variant `owner`, expected " + std::string(kLevelWords);
  const std::string capital = "unknown variant `User`, expected " + std::string(kLevelWords);
  const Case cases[] = {
      {&kSettings, R"({"enabled":true,"confinementEnabled":true,"rules":[]})",
       "missing field `excludeFromMembershipGate` at line 1 column 53"},
      {&kSettings, R"({"confinementEnabled":true,"excludeFromMembershipGate":true})",
       "missing field `enabled` at line 1 column 60"},
      {&kSettings, R"({"mode":1})", unknown_mode + " at line 1 column 7"},
      {&kSettings, R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25",
       "missing field `confinementEnabled`"},
      {&kSettings, R"({"shareSettleSecs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {&kSettings, R"({"shareSettleSecs":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 22"},
      {&kSettings, R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {&kSettings, "[true,false]", "invalid length 3, expected struct ForceEnterSettings with 6 elements at line 1 column 12"},
      {&kSettings, "[]", "invalid length 0, expected struct ForceEnterSettings with 6 elements at line 1 column 2"},
      {&kSettings, "[true,true,true,true,[],1,2]", "trailing characters at line 1 column 27",
       "invalid length 7, expected fewer elements in array"},
      {&kSettings, R"({"rules":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {&kSettings, R"({"rules":[1]})", "invalid type: integer `1`, expected struct ForceEnterRule at line 1 column 11"},
      {&kSettings, "\"on\"", "invalid type: string \"on\", expected struct ForceEnterSettings at line 1 column 4"},
      {&kRule, R"({"channelName":"#a","levels":[],"mode":"x"})",
       "unknown field `mode`, expected `channelName` or `levels` at line 1 column 38"},
      {&kRule, R"({"levels":[]})", "missing field `channelName` at line 1 column 13"},
      {&kRule, R"({"channelName":"#a"})", "missing field `levels` at line 1 column 20"},
      {&kRule, R"(["#a"])", "invalid length 1, expected struct ForceEnterRule with 2 elements at line 1 column 6"},
      {&kRule, R"(["#a",[],3])", "trailing characters at line 1 column 10",
       "invalid length 3, expected fewer elements in array"},
      {&kRule, R"(["#a",["owner"]])", owner + " at line 1 column 14", owner},
      {&kRule, R"(["#a",["User"]])", capital + " at line 1 column 13", capital},
      {&kLevels, R"(["leech","user","moderator","admin","elite"])", "ok"},
      {&kLevels, "[1]", "expected value at line 1 column 2", "invalid type: integer `1`, expected string or map"},
      {&kLevels, R"("user")", "invalid type: string \"user\", expected a sequence at line 1 column 6"},
  };
  check_cases(cases);
}

TEST(ForceEnter, WrittenInKeyOrderWithoutTheDefaultSettleTimeAndReadBack) {
  ForceEnterSettings settings{true, false, false, true, {{"#a", {ForceEnterLevel::Leech}}}, 10};
  JsonTextWriter writer;
  ForceEnterSettingsCodec::write(writer, settings);
  EXPECT_EQ(writer.text(),
            R"({"enabled":true,"confinementEnabled":false,"membershipGateEnabled":false,)"
            R"("excludeFromMembershipGate":true,"rules":[{"channelName":"#a","levels":["leech"]}]})");
  EXPECT_EQ(read_text_as(writer.text(), &deserialize_force_enter_settings), settings);

  settings.share_settle_secs = 0;
  JsonTextWriter with_settle;
  ForceEnterSettingsCodec::write(with_settle, settings);
  EXPECT_TRUE(with_settle.text().ends_with(R"(,"shareSettleSecs":0})")) << with_settle.text();
  EXPECT_EQ(read_text_as(with_settle.text(), &deserialize_force_enter_settings), settings);
}

}  // namespace
}  // namespace brellix::settings
