// The settings families' request documents in the built program: the six
// level names are an array of exactly six strings, and the local2global
// address is read as an IPv4 address while the body is read, so each
// refusal is the reader's own, with its class, path and position.
#include <gtest/gtest.h>

#include <string>

#include "server/entry/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

class ServeFamilyDocumentsTest : public ServeSettingsFixture {};

TEST_F(ServeFamilyDocumentsTest, LevelNamesAndTheExternalAddressAreReadByTheirKinds) {
  ASSERT_GT(serve_fresh_root(), 0);

  constexpr std::string_view kLevels = "/api/v1/admin/settings/level-names";
  constexpr std::string_view kLocal = "/api/v1/admin/settings/local2global";
  struct Case {
    std::string_view path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {kLevels, R"({"roleDisplayNames":["a","b","c","d","e","f","g"]})", 400,
       std::string(kSyntax) + "roleDisplayNames: trailing characters at line 1 column 46"},
      {kLevels, R"({"roleDisplayNames":["a","b","c","d","e"]})", 422,
       std::string(kData) + "roleDisplayNames: invalid length 5, expected an array of length 6 at line 1 column 41"},
      {kLocal, R"({"moderatorOnly":false,"externalAddress":"1.2.3.256"})", 422,
       std::string(kData) + "externalAddress: invalid IPv4 address syntax at line 1 column 52"},
      {kLocal, R"({"moderatorOnly":false,"externalAddress":5})", 422,
       std::string(kData) + "externalAddress: invalid type: integer `5`, expected IPv4 address at line 1 column 42"},
  };
  for (const auto& item : cases) {
    const auto answer = replace(item.path, item.body);
    EXPECT_EQ(answer.status, item.status) << item.body;
    EXPECT_EQ(answer.body, item.answer) << item.body;
  }

  // What reads is stored: six names, a public address, no address.
  EXPECT_EQ(replace(kLevels, R"({"roleDisplayNames":["L","U","M","A","E","C"]})").status, 200u);
  EXPECT_EQ(get(kLevels)["roleDisplayNames"][3], "A");
  auto stored = replace(kLocal, R"({"moderatorOnly":true,"externalAddress":"203.0.113.7"})");
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(get(kLocal)["externalAddress"], "203.0.113.7");
  EXPECT_EQ(replace(kLocal, R"({"moderatorOnly":true,"externalAddress":null})").status, 200u);
  EXPECT_TRUE(get(kLocal)["externalAddress"].is_null());
}

}  // namespace
}  // namespace brellix::testing
