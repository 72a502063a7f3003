// The dynamic-DNS host-name rule read from JSON text.
#include "settings/host_name_rule.h"

#include <gtest/gtest.h>

namespace brellix::settings {
namespace {

DocumentResult<HostnameRule> read(std::string_view json) {
  return read_whole_text<HostnameRule>(json, &deserialize_hostname_rule);
}

std::string outcome(std::string_view json) {
  auto result = read(json);
  return result ? std::string("ok") : describe(result.error());
}

TEST(HostnameRule, ObjectAndArrayFormsReadTheSameRule) {
  const HostnameRule rule{3, 63, "^[a-z0-9-]+$", true};
  EXPECT_EQ(read(R"({"min":3,"max":63,"pattern":"^[a-z0-9-]+$","no_double_hyphen":true})"), rule);
  EXPECT_EQ(read(R"([3,63,"^[a-z0-9-]+$",true])"), rule);
  EXPECT_EQ(read(R"({"no_double_hyphen":true,"note":"x","pattern":"^[a-z0-9-]+$","extra":{"a":[1,[]]},
                    "max":63,"min":3})"),
            rule);
  // No relation between the values is checked.
  EXPECT_EQ(read(R"({"min":9,"max":0,"pattern":"","no_double_hyphen":false})"), (HostnameRule{9, 0, "", false}));
}

TEST(HostnameRule, FailureWords) {
  struct Row {
    std::string_view json;
    std::string_view expected;
  };
  const Row rows[] = {
      {R"({"min":1,"max":2,"pattern":"p","noDoubleHyphen":true})",
       "missing field `no_double_hyphen` at line 1 column 53"},
      {R"({"min":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"max":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"min":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {R"({"pattern":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"no_double_hyphen":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"({"min":1,"min":1})", "duplicate field `min` at line 1 column 14"},
      {R"([1,2,"p"])", "invalid length 3, expected struct HostnameRule with 4 elements at line 1 column 9"},
      {R"([1,2,"p",true,5])", "trailing characters at line 1 column 15"},
      {R"({"extra":[1,2,}})", "expected value at line 1 column 15"},
      {R"("rule")", "invalid type: string \"rule\", expected struct HostnameRule at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(outcome(row.json), row.expected);
  }
}

}  // namespace
}  // namespace brellix::settings
