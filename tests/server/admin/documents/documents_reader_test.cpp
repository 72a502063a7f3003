#include "admin/documents/reader.h"

#include <gtest/gtest.h>

namespace brellix::admin::documents {
namespace {

constexpr FieldSpec kFields[] = {
    {"name", FieldKind::Text, Presence::Required},
    {"level", FieldKind::U8, Presence::Required},
    {"note", FieldKind::Text, Presence::Optional},
};
constexpr DocumentSpec kStrict{"SampleDocument", kFields, true};
constexpr DocumentSpec kLenient{"SampleDocument", kFields, false};

http::Headers json_headers(std::string type = "application/json") {
  http::Headers headers;
  headers.add("Content-Type", std::move(type));
  return headers;
}

TEST(AdminDocumentReader, RejectionsCarryTheirClassStatusAndText) {
  struct Case {
    const DocumentSpec* spec;
    std::string_view body;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {&kStrict, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {&kStrict, R"({"name":"a","level":3,})", 400, "Failed to parse the request body as JSON: trailing comma at line 1 column 23"},
      {&kStrict, R"({"name":"a","level":3} x)", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 24"},
      {&kStrict, R"({"name":"a"})", 422, "Failed to deserialize the JSON body into the target type: missing field `level` at line 1 column 12"},
      {&kStrict, R"({"name":"a","level":256})", 422,
       "Failed to deserialize the JSON body into the target type: level: invalid value: integer `256`, expected u8 at line 1 column 23"},
      {&kStrict, R"({"name":"a","level":1.0})", 422,
       "Failed to deserialize the JSON body into the target type: level: invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
      {&kStrict, R"({"name":"a","level":"1"})", 422,
       "Failed to deserialize the JSON body into the target type: level: invalid type: string \"1\", expected u8 at line 1 column 23"},
      {&kStrict, R"({"name":5,"level":1})", 422,
       "Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a string at line 1 column 9"},
      {&kStrict, R"({"name":"a","name":"b","level":1})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 18"},
      {&kStrict, R"({"Name":"a","level":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `Name`, expected one of `name`, `level`, `note` at line 1 column 7"},
      {&kLenient, R"({"x":[1,},"name":"a","level":1})", 400, ""},
      {&kStrict, "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct SampleDocument with 3 elements at line 1 column 2"},
      {&kStrict, R"(["a",1,null,4])", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 13"},
      {&kStrict, "true", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: boolean `true`, expected struct SampleDocument at line 1 column 4"},
      {&kStrict, R"({"name":null,"level":1})", 422, ""},
  };
  for (const auto& item : cases) {
    auto read = read_json_document(json_headers(), item.body, *item.spec);
    ASSERT_FALSE(read) << item.body;
    const auto answer = read.error().answer();
    EXPECT_EQ(answer.status, item.status) << item.body;
    if (!item.text.empty()) {
      EXPECT_EQ(answer.body, item.text) << item.body;
    }
    EXPECT_EQ(answer.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(AdminDocumentReader, ObjectAndArrayFormsReadTheSameDocument) {
  const ReadDocument expected{std::string("a"), std::uint64_t{3}, std::monostate{}};
  for (std::string_view body : {R"({"level":3,"name":"a"})", R"( ["a",3,null] )", R"({"name":"a","level":3,"note":null})"}) {
    auto read = read_json_document(json_headers(), body, kStrict);
    ASSERT_TRUE(read) << body << " " << read.error().message;
    EXPECT_EQ(*read, expected) << body;
  }
  auto lenient = read_json_document(json_headers(), R"({"x":[[[[1]]]],"x":2,"name":"a","level":3})", kLenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, expected);
  // Content types: JSON or +json, parameters allowed; nothing else is read.
  // The array form may not leave off an optional element.
  EXPECT_FALSE(read_json_document(json_headers("application/json; charset=utf-8"), R"(["a",3])", kStrict));
  EXPECT_TRUE(read_json_document(json_headers("application/json; charset=utf-8"), R"(["a",3,"n"])", kStrict));
  EXPECT_TRUE(read_json_document(json_headers("Application/vnd.brellix+json"), R"(["a",3,null])", kStrict));
  for (std::string_view type : {"text/plain", "application/jsonx", "json", "application/", "application/json\x7f"}) {
    auto refused = read_json_document(json_headers(std::string(type)), R"(["a",3,null])", kStrict);
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error().answer().status, 415u) << type;
    EXPECT_EQ(refused.error().answer().body, "Expected request with `Content-Type: application/json`");
  }
  EXPECT_EQ(read_json_document({}, R"(["a",3,null])", kStrict).error().kind, RequestRejection::Kind::NoJsonContentType);
  // Nesting beyond 127 levels in a read value fails, an ignored value of any depth does not.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(read_json_document(json_headers(), R"({"name":"a","level":1,"x":)" + deep + "}", kLenient));
}

TEST(AdminDocumentReader, QueryStringsUseTheSameKeyRules) {
  static constexpr FieldSpec kList[] = {{"cursor", FieldKind::Text, Presence::Optional},
                                        {"limit", FieldKind::U16, Presence::Optional}};
  static constexpr DocumentSpec kListQuery{"ListQuery", kList, false};
  auto read = read_query_document("/list?limit=%2B20&cursor=a+b%21&other=1", kListQuery);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], FieldValue{std::string("a b!")});
  EXPECT_EQ((*read)[1], FieldValue{std::uint64_t{20}});
  struct Case {
    std::string_view target;
    std::string_view text;
  };
  const Case cases[] = {
      {"/l?limit=", "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"/l?limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/l?limit=70000", "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/l?limit=1&limit=2", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& item : cases) {
    auto refused = read_query_document(item.target, kListQuery);
    ASSERT_FALSE(refused) << item.target;
    EXPECT_EQ(refused.error().answer().status, 400u);
    EXPECT_EQ(refused.error().answer().body, item.text);
  }
}

}  // namespace
}  // namespace brellix::admin::documents
