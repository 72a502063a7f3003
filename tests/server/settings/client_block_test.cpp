// Client block rules (one rule, the rule list, the match-mode words) and the
// operator notice document.
#include "settings/client_block.h"

#include <gtest/gtest.h>

#include "sub_document_paths.h"

namespace brellix::settings {
namespace {

using testing::Case;
using testing::check_cases;
using testing::paths_of;
using testing::read_text_as;

const auto kRule = paths_of(&deserialize_client_block_rule, &deserialize_client_block_rule_value);
const auto kRules = testing::codec_paths<ClientBlockRuleListCodec>();
const auto kMatchMode =
    testing::codec_paths<EnumCodec<ClientBlockMatchMode>>();

constexpr std::string_view kKeyList =
    "one of `enabled`, `pattern`, `matchMode`, `rejectionMessage`, `comment`";

TEST(ClientBlockRule, ObjectAndArrayFormsOnBothPaths) {
  const ClientBlockRule empty_texts{true, "", ClientBlockMatchMode::Exact, "", ""};
  const ClientBlockRule prefix{true, "abc", ClientBlockMatchMode::Prefix, "", ""};
  const std::pair<std::string_view, ClientBlockRule> cases[] = {
      {R"({"enabled":true,"pattern":"","matchMode":"exact","rejectionMessage":"","comment":""})", empty_texts},
      {R"({"comment":"","rejectionMessage":"","matchMode":{"exact":null},"pattern":"","enabled":true})",
       empty_texts},
      {R"([true,"abc","prefix","",""])", prefix},
      {R"([true,"abc",{"prefix":null},"",""])", prefix},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_text_as(json, &deserialize_client_block_rule), expected);
    EXPECT_EQ(deserialize_client_block_rule_value(nlohmann::json::parse(json)), expected);
  }
}

TEST(ClientBlockRule, FailureWords) {
  const std::string unknown_note =
      "unknown field `note`, expected " + std::string(kKeyList) + " at line 1 column 90";
  const Case cases[] = {
      {&kRule, "{}", "missing field `enabled` at line 1 column 2"},
      {&kRule, R"({"enabled":true})", "missing field `pattern` at line 1 column 16"},
      {&kRule, R"({"enabled":true,"pattern":"p","matchMode":"exact","rejectionMessage":""})",
       "missing field `comment` at line 1 column 72"},
      {&kRule, R"({"enabled":true,"pattern":"","matchMode":"exact","rejectionMessage":"","comment":"","note":1})",
       unknown_note},
      {&kRule, R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25",
       "missing field `pattern`"},
      {&kRule, R"({"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {&kRule, R"({"pattern":null})", "invalid type: null, expected a string at line 1 column 15"},
      {&kRule, R"([true,"abc"])", "invalid length 2, expected struct ClientBlockRule with 5 elements at line 1 column 12"},
      {&kRule, "[]", "invalid length 0, expected struct ClientBlockRule with 5 elements at line 1 column 2"},
      {&kRule, R"([true,"","exact","","",1])", "trailing characters at line 1 column 24",
       "invalid length 6, expected fewer elements in array"},
      {&kRule, "true", "invalid type: boolean `true`, expected struct ClientBlockRule at line 1 column 4"},
      {&kRule, R"([true,"","Exact","",""])",
       "unknown variant `Exact`, expected one of `exact`, `prefix`, `contains` at line 1 column 16"},
      // A list fails with the error of its first failing rule.
      {&kRules, R"([[true,"a","exact","",""],[true,"b"],[true]])",
       "invalid length 2, expected struct ClientBlockRule with 5 elements at line 1 column 36"},
      {&kRules, R"({"rules":[]})", "invalid type: map, expected a sequence at line 1 column 1"},
      {&kRules, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {&kRules, "[5]", "invalid type: integer `5`, expected struct ClientBlockRule at line 1 column 2"},
  };
  check_cases(cases);
}

TEST(ClientBlockRule, ListKeepsOrderAndEmptyListIsEmpty) {
  const std::string_view json = R"([[true,"a","exact","",""],{"enabled":false,"pattern":"b","matchMode":"contains",
      "rejectionMessage":"go","comment":"c"}])";
  const std::vector<ClientBlockRule> expected{
      {true, "a", ClientBlockMatchMode::Exact, "", ""},
      {false, "b", ClientBlockMatchMode::Contains, "go", "c"},
  };
  EXPECT_EQ(read_text_as(json, &testing::codec_text<ClientBlockRuleListCodec>), expected);
  EXPECT_EQ(testing::codec_value<ClientBlockRuleListCodec>(nlohmann::json::parse(json)), expected);
  EXPECT_EQ(read_text_as("[]", &testing::codec_text<ClientBlockRuleListCodec>), std::vector<ClientBlockRule>{});
}

TEST(ClientBlockRule, MatchModeWords) {
  const Case cases[] = {
      {&kMatchMode, R"("contains")", "ok"},
      {&kMatchMode, R"( { "prefix" : null } )", "ok"},
      {&kMatchMode, R"("Exact")", "unknown variant `Exact`, expected one of `exact`, `prefix`, `contains` at line 1 column 7"},
      {&kMatchMode, R"("")", "unknown variant ``, expected one of `exact`, `prefix`, `contains` at line 1 column 2"},
      {&kMatchMode, R"({"exact":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {&kMatchMode, "{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {&kMatchMode, R"({"exact":null,"prefix":null})", "expected value at line 1 column 14",
       "invalid value: map, expected map with a single key"},
      {&kMatchMode, "0", "expected value at line 1 column 1", "invalid type: integer `0`, expected string or map"},
      {&kMatchMode, "null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
  };
  check_cases(cases);
}

TEST(ClientBlockRule, WrittenWithAllFiveKeysAndReadBack) {
  const ClientBlockRule rule{false, "Win\"Nap\\", ClientBlockMatchMode::Contains, "", "note"};
  JsonTextWriter writer;
  write_client_block_rule(writer, rule);
  EXPECT_EQ(writer.text(),
            R"({"enabled":false,"pattern":"Win\"Nap\\","matchMode":"contains","rejectionMessage":"","comment":"note"})");
  EXPECT_EQ(read_text_as(writer.text(), &deserialize_client_block_rule), rule);
}

TEST(OperatorNotices, Forms) {
  struct Row {
    std::string_view json;
    std::string_view outcome;
    bool wallop = true;
  };
  const Row rows[] = {
      {"{}", "ok", true},
      {R"({"theme":[1,{"a":[[],{}]}],"other":null})", "ok", true},
      {R"({"wallopServerBans":false})", "ok", false},
      {R"({"x":1,"wallopServerBans":false,"x":2})", "ok", false},
      {"[]", "ok", true},
      {"[false]", "ok", false},
      {"[false,true]", "trailing characters at line 1 column 8"},
      {R"({"wallopServerBans":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"wallopServerBans":true,"wallopServerBans":true})",
       "duplicate field `wallopServerBans` at line 1 column 43"},
      {"1", "invalid type: integer `1`, expected struct StoredOperatorNoticeSettings at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    auto result = read_operator_notice_settings_document(row.json);
    EXPECT_EQ(testing::outcome_of(result), row.outcome);
    if (result) {
      EXPECT_EQ(result->wallop_server_bans, row.wallop);
    }
  }
}

}  // namespace
}  // namespace brellix::settings
