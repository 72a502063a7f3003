// The table-driven reader over small fixture documents: form choice, keys,
// defaults, value kinds, failure words, positions and the nesting budget, on
// the JSON text path and on the parsed-value path.
#include "settings/document_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brellix::settings {
namespace {

struct Inner {
  std::uint32_t min_bytes = 512;
  bool operator==(const Inner&) const = default;
};

constexpr FieldSpec kInnerFields[] = {field<&Inner::min_bytes>("minBytes")};
constexpr DocumentShape kInnerShape{"Inner", kInnerFields, {}, UnknownKeys::Refuse};

// A strict document: two required fields first, then defaults of every kind.
struct Probe {
  std::uint64_t time_secs = 0;
  std::uint16_t port = 0;
  bool enabled = true;
  std::string name = "x";
  std::optional<std::uint32_t> cap = 1000;
  std::vector<std::uint16_t> ports = {1, 2};
  MinShareCombination combination = MinShareCombination::Or;
  DiscardedValue retired;
  Inner inner;
  std::int64_t level = 0;
  std::uint64_t count = 0;
  bool operator==(const Probe&) const = default;
};

constexpr FieldSpec kProbeFields[] = {
    field<&Probe::time_secs>("timeSecs", Presence::Required),
    field<&Probe::port>("port", Presence::Required),
    field<&Probe::enabled>("enabled"),
    field<&Probe::name>("name"),
    field<&Probe::cap>("cap"),
    field<&Probe::ports>("ports"),
    field<&Probe::combination>("combination"),
    field<&Probe::retired>("retired", Presence::Defaulted, WriteRule::Never),
    field<&Probe::inner, DocumentCodec<Inner, kInnerShape>>("inner", Presence::Defaulted,
                                                              WriteRule::IfNotDefault),
    field<&Probe::level>("level"),
    field<&Probe::count, UsizeCodec>("count"),
};
constexpr DocumentShape kProbeShape{"Probe", kProbeFields, {}, UnknownKeys::Refuse};

// A lenient document whose only field is required and whose array form has
// one element.
struct Lenient {
  bool flag = true;
  bool operator==(const Lenient&) const = default;
};
constexpr FieldSpec kLenientFields[] = {field<&Lenient::flag>("flag")};
constexpr DocumentShape kLenientShape{"Lenient", kLenientFields, {}, UnknownKeys::Skip};

DocumentResult<Probe> from_text(std::string_view text) { return read_document_from_text<Probe>(text, kProbeShape); }

DocumentResult<Probe> from_value(std::string_view text) {
  return read_document_from_value<Probe>(nlohmann::json::parse(text), kProbeShape);
}

std::string text_failure(std::string_view text) {
  auto result = from_text(text);
  return result ? std::string("no failure") : result.error().message;
}

std::string value_failure(std::string_view text) {
  auto result = from_value(text);
  if (result) return "no failure";
  EXPECT_FALSE(result.error().has_position()) << result.error().message;
  return result.error().message;
}

TEST(DocumentReader, ObjectAndArrayFormsFillTheSameRecord) {
  Probe expected;
  expected.time_secs = 30;
  expected.port = 8888;
  expected.enabled = false;
  expected.name = "a\"b\u00e9";
  expected.cap = std::nullopt;
  expected.ports = {};
  expected.combination = MinShareCombination::And;
  expected.retired.given = true;
  expected.inner.min_bytes = 7;
  expected.level = -3;
  expected.count = 18446744073709551615u;

  const std::string object = R"({"port":8888,"timeSecs":30,"enabled":false,"name":"a\"b\u00e9","cap":null,
    "ports":[],"combination":{"and":null},"retired":{"x":[1,{"y":null}]},"inner":[7],"level":-3,
    "count":18446744073709551615})";
  const std::string array = R"([30,8888,false,"a\"b\u00e9",null,[],"and",0,{"minBytes":7},-3,
    18446744073709551615])";
  for (const std::string& text : {object, array}) {
    auto t = from_text(text);
    ASSERT_TRUE(t) << describe(t.error());
    EXPECT_EQ(*t, expected);
    auto v = from_value(text);
    ASSERT_TRUE(v) << describe(v.error());
    EXPECT_EQ(*v, expected);
  }
}

TEST(DocumentReader, AbsentKeysTakeDefaultsAndNullDiffersFromAbsent) {
  for (auto read : {from_text, from_value}) {
    auto doc = read(R"({"timeSecs":1,"port":2})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->cap, 1000u);
    EXPECT_EQ(doc->ports, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(doc->name, "x");
    EXPECT_FALSE(doc->retired.given);

    auto nulls = read(R"({"timeSecs":1,"port":2,"cap":null,"retired":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->cap, std::nullopt);
    EXPECT_FALSE(nulls->retired.given);

    auto short_array = read("[1,2,true]");
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->cap, 1000u);
  }
}

struct FailureCase {
  std::string_view text;
  std::string_view text_message;
  std::string_view value_message;  // empty: the same as text_message
};

constexpr FailureCase kFailures[] = {
    {"{}", "missing field `timeSecs`", ""},
    {R"({"timeSecs":1})", "missing field `port`", ""},
    {"[]", "invalid length 0, expected struct Probe with 11 elements", ""},
    {"[1]", "invalid length 1, expected struct Probe with 11 elements", ""},
    {"null", "invalid type: null, expected struct Probe", ""},
    {R"("x")", "invalid type: string \"x\", expected struct Probe", ""},
    {"5", "invalid type: integer `5`, expected struct Probe", ""},
    {R"({"timeSecs":1,"port":2,"TimeSecs":3})",
     "unknown field `TimeSecs`, expected one of `timeSecs`, `port`, `enabled`, `name`, `cap`, `ports`, "
     "`combination`, `retired`, `inner`, `level`, `count`",
     ""},
    {R"({"timeSecs":1,"port":65536})", "invalid value: integer `65536`, expected u16", ""},
    {R"({"timeSecs":-1,"port":1})", "invalid value: integer `-1`, expected u64", ""},
    {R"({"timeSecs":60.0,"port":1})", "invalid type: floating point `60.0`, expected u64", ""},
    {R"({"timeSecs":1e3,"port":1})", "invalid type: floating point `1000.0`, expected u64", ""},
    {R"({"timeSecs":18446744073709551616,"port":1})",
     "invalid type: floating point `18446744073709552000.0`, expected u64", ""},
    {R"({"timeSecs":"60","port":1})", "invalid type: string \"60\", expected u64", ""},
    {R"({"timeSecs":1,"port":null})", "invalid type: null, expected u16", ""},
    {R"({"timeSecs":1,"port":1,"enabled":1})", "invalid type: integer `1`, expected a boolean", ""},
    {R"({"timeSecs":1,"port":1,"name":null})", "invalid type: null, expected a string", ""},
    {R"({"timeSecs":1,"port":1,"ports":null})", "invalid type: null, expected a sequence", ""},
    {R"({"timeSecs":1,"port":1,"ports":[1,"2"]})", "invalid type: string \"2\", expected u16", ""},
    {R"({"timeSecs":1,"port":1,"level":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64", ""},
    {R"({"timeSecs":1,"port":1,"count":-5})", "invalid value: integer `-5`, expected usize", ""},
    {R"({"timeSecs":1,"port":1,"combination":"AND"})", "unknown variant `AND`, expected `or` or `and`", ""},
    {R"({"timeSecs":1,"port":1,"combination":1})", "expected value",
     "invalid type: integer `1`, expected string or map"},
    {R"({"timeSecs":1,"port":1,"combination":{"or":1}})", "invalid type: integer `1`, expected unit", ""},
    {R"({"timeSecs":1,"port":1,"combination":{"or":null,"and":null}})", "expected value",
     "invalid value: map, expected map with a single key"},
    {R"({"timeSecs":1,"port":1,"inner":null})", "invalid type: null, expected struct Inner", ""},
    {R"({"timeSecs":1,"port":1,"inner":{"minBytes":4294967296}})",
     "invalid value: integer `4294967296`, expected u32", ""},
    {R"({"timeSecs":1,"port":1,"inner":{"minBytes":1,"x":2}})", "unknown field `x`, expected `minBytes`", ""},
    {"[1,2,true,\"n\",null,[],\"or\",null,{},0,0,1]", "trailing characters",
     "invalid length 12, expected fewer elements in array"},
    {R"({"timeSecs":1,"port":1,"inner":[1,2]})", "trailing characters",
     "invalid length 2, expected fewer elements in array"},
};

TEST(DocumentReader, FailureWordsOnBothPaths) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_failure(c.text), c.text_message);
    EXPECT_EQ(value_failure(c.text), c.value_message.empty() ? c.text_message : c.value_message);
  }
}

// Only the text can repeat a key, hold trailing text or break the syntax.
constexpr std::pair<std::string_view, std::string_view> kTextOnlyFailures[] = {
    {R"({"timeSecs":30,"timeSecs":30,"port":1})", "duplicate field `timeSecs` at line 1 column 25"},
    {R"({"retired":null,"retired":1,"timeSecs":1,"port":1})", "duplicate field `retired` at line 1 column 25"},
    {"{\"timeSecs\":1,\"port\":1} x", "trailing characters at line 1 column 25"},
    {"[1,2,]", "trailing comma at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"timeSecs\":1,}", "trailing comma at line 1 column 15"},
    {"{\"timeSecs\" 1}", "expected `:` at line 1 column 13"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"timeSecs\":1", "EOF while parsing an object at line 1 column 13"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"", "EOF while parsing a value at line 1 column 0"},
    // The end of a text that ends in a line feed lies on the next line.
    {"{\"timeSecs\":1,\n", "EOF while parsing an object at line 2 column 0"},
    {"{\"name\":\"abc", "EOF while parsing a string at line 1 column 12"},
    // A text that ends after the first half of a surrogate pair ends inside the string.
    {"{\"name\":\"\\ud800", "EOF while parsing a string at line 1 column 15"},
    {"{\"name\":\"\\ud800\\", "EOF while parsing a string at line 1 column 16"},
    {"{\"timeSecs\":01}", "invalid number at line 1 column 14"},
    {"{\"timeSecs\":tru}", "expected ident at line 1 column 16"},
    {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
    {"{\n  \"timeSecs\": 1,\n  \"port\": -0\n}", "invalid type: floating point `-0.0`, expected u16 at line 3 column 12"},
};

TEST(DocumentReader, TextOnlyFailuresCarryTheirPosition) {
  for (const auto& [text, expected] : kTextOnlyFailures) {
    SCOPED_TRACE(text);
    auto result = from_text(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(describe(result.error()), expected);
  }
}

TEST(DocumentReader, TextPositionsCountLinesAndColumns) {
  auto result = from_text("{\n  \"timeSecs\": 1,\n  \"port\": \"7777\"\n}");
  ASSERT_FALSE(result);
  EXPECT_EQ(describe(result.error()), "invalid type: string \"7777\", expected u16 at line 3 column 16");
}

TEST(DocumentReader, ParsedObjectKeepsTheLastOfARepeatedKeyAndWalksSortedKeys) {
  auto doc = from_value(R"({"timeSecs":1,"port":2,"enabled":true,"enabled":false})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->enabled);
  // The text meets `zzz` first; the sorted walk meets `port` first.
  EXPECT_EQ(text_failure(R"({"zzz":1,"timeSecs":1,"port":-1})").substr(0, 19), "unknown field `zzz`");
  EXPECT_EQ(value_failure(R"({"zzz":1,"timeSecs":1,"port":-1})"), "invalid value: integer `-1`, expected u16");
  // A foreign key is met before the end-of-object check for a missing key.
  EXPECT_EQ(value_failure(R"({"zzz":1})").substr(0, 19), "unknown field `zzz`");
}

TEST(DocumentReader, SkippedPolicyPassesUnknownKeysOfAnyDepth) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[{\"a\":";
  deep += "null";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  const std::string text = "{\"Flag\":" + deep + ",\"Flag\":1,\"flag\":false}";
  auto doc = read_document_from_text<Lenient>(text, kLenientShape);
  ASSERT_TRUE(doc) << describe(doc.error());
  EXPECT_FALSE(doc->flag);

  // A retired value is read over the same way, outside the nesting budget.
  auto probe = from_text("{\"timeSecs\":1,\"port\":2,\"retired\":" + deep + "}");
  ASSERT_TRUE(probe) << describe(probe.error());
  EXPECT_TRUE(probe->retired.given);

  // Any number JSON allows is read over, also one no double can hold.
  auto huge = read_document_from_text<Lenient>(R"({"x":[1e400,-2E+999,0.5e-999],"flag":false})", kLenientShape);
  ASSERT_TRUE(huge) << describe(huge.error());
  EXPECT_FALSE(huge->flag);
  auto huge_retired = from_text(R"({"timeSecs":1,"port":2,"retired":1e400})");
  ASSERT_TRUE(huge_retired) << describe(huge_retired.error());
  EXPECT_TRUE(huge_retired->retired.given);

  auto broken = read_document_from_text<Lenient>(R"({"x":[1,}, "flag":true})", kLenientShape);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "expected value");
  EXPECT_EQ(read_document_from_text<Lenient>("[]", kLenientShape).value(), Lenient{});
}

TEST(DocumentReader, NestingBudgetAllows127Levels) {
  const std::string brackets(200, '[');
  TextReader reader(brackets);
  for (int level = 1; level <= 127; ++level) {
    reader.peek_token();
    ASSERT_TRUE(reader.enter_container()) << level;
  }
  reader.peek_token();
  auto refused = reader.enter_container();
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "recursion limit exceeded at line 1 column 128");
  reader.leave_container();
  reader.peek_token();
  EXPECT_TRUE(reader.enter_container());
}

TEST(DocumentReader, DeepInputFailsWithoutRecursing) {
  std::string deep = "{\"timeSecs\":1,\"port\":2,\"ports\":[";
  deep.append(500000, '[');
  EXPECT_EQ(text_failure(deep), "invalid type: sequence, expected u16");
  std::string unterminated = "{\"timeSecs\":1,\"port\":2,\"retired\":";
  unterminated.append(500000, '[');
  EXPECT_EQ(text_failure(unterminated), "EOF while parsing a list");
}

TEST(DocumentReader, WriterEmitsFieldOrderAndHonoursWriteRules) {
  Probe probe;
  probe.time_secs = 5;
  probe.port = 6;
  probe.name = "q\"\n\x01";
  probe.cap = std::nullopt;
  probe.retired.given = true;
  EXPECT_EQ(write_document_text(kProbeShape, probe),
            R"({"timeSecs":5,"port":6,"enabled":true,"name":"q\"\n\u0001","cap":null,"ports":[1,2],)"
            R"("combination":"or","level":0,"count":0})");
  probe.inner.min_bytes = 1;
  const std::string written = write_document_text(kProbeShape, probe);
  EXPECT_NE(written.find(R"("combination":"or","inner":{"minBytes":1},"level")"), std::string::npos);
  probe.retired.given = false;
  EXPECT_EQ(from_text(written).value(), probe);
}

TEST(DocumentReader, FloatWordsUseTheShortestPlainDecimal) {
  EXPECT_EQ(format_float(1.5), "1.5");
  EXPECT_EQ(format_float(512.0), "512.0");
  EXPECT_EQ(format_float(-0.0), "-0.0");
  EXPECT_EQ(format_float(0.000125), "0.000125");
  EXPECT_EQ(format_float(1e21), "1000000000000000000000.0");
  EXPECT_EQ(describe_string("a\"\\\t\x1f"), "string \"a\\\"\\\\\\t\\u{1f}\"");
}

}  // namespace
}  // namespace brellix::settings
