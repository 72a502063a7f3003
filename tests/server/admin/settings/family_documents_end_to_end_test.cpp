// The settings families' request documents in the built program: the six
// level names are an array of exactly six strings, and the local2global
// address is read as an IPv4 address while the body is read, so each
// refusal is the reader's own, with its class, path and position.
#include <gtest/gtest.h>

#include <string>

#include "testkit/serve_settings_fixture.h"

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

// A failure inside a nested document (a listener endpoint, a client-block
// rule, a points threshold) names the whole path down to the failing value,
// through the element index and every key, in either form of each level.
TEST_F(ServeFamilyDocumentsTest, FailuresInsideNestedDocumentsNameTheWholePath) {
  ASSERT_GT(serve_fresh_root(), 0);

  constexpr std::string_view kListener = "/api/v1/admin/settings/listener";
  constexpr std::string_view kBlocklist = "/api/v1/admin/settings/client-blocklist";
  constexpr std::string_view kPoints = "/api/v1/admin/settings/points";
  const std::string listener_rest =
      R"(,"maxSessions":10,"loginTimeoutSeconds":60,"maxConnectionsPerIp":3,"maxNewLoginsPerMinute":0,)"
      R"("reconnectCooldownEnabled":true})";
  const std::string count = R"({"enabled":false,"value":1000})";
  const std::string size = R"({"enabled":false,"value":20,"unit":"gb"})";
  auto points = [](std::string search_block, std::string browse_block) {
    return R"({"enabled":true,"initialGrant":10,"channelMessageCredit":7,"acceptedSearchCost":1,)"
           R"("transferRequesterCost":10,"transferSharerReward":10,"userTransferModPlusOnly":false,)"
           R"("negativeLimit":0,"searchBlock":)" +
           search_block + R"(,"browseQueueBlock":)" + browse_block + "}";
  };
  auto block = [](std::string share_count, std::string share_size) {
    return R"({"shareCount":)" + share_count + R"(,"shareSize":)" + share_size + R"(,"combination":"or"})";
  };
  struct Case {
    std::string_view path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {kListener, R"({"endpoints":[{"address":"0.0.0.0","port":8888},{"address":"0.0.0.0","x":1}])" + listener_rest,
       422, std::string(kData) + "endpoints[1]: unknown field `x`, expected `address` or `port` at line 1 column 72"},
      {kListener, R"({"endpoints":[{"address":"0.0.0.0","port":65536}])" + listener_rest, 422,
       std::string(kData) + "endpoints[0].port: invalid value: integer `65536`, expected u16 at line 1 column 47"},
      {kListener, R"([[["0.0.0.0",true]],10,60,3,0,true])", 422,
       std::string(kData) + "[0][0][1]: invalid type: boolean `true`, expected u16 at line 1 column 17"},
      {kBlocklist, R"({"rules":[{"enabled":true,"pattern":"x","matchMode":"Prefix","rejectionMessage":"","comment":""}]})",
       422,
       std::string(kData) +
           "rules[0].matchMode: unknown variant `Prefix`, expected one of `exact`, `prefix`, `contains` at line 1 column 60"},
      {kBlocklist, R"({"rules":[[true,"x","exact","",""],{"enabled":tru}]})", 400,
       std::string(kSyntax) + "rules[1].enabled: expected ident at line 1 column 50"},
      {kPoints, points(block(count, R"({"enabled":false,"value":20,"unit":"tb"})"), block(count, size)), 422,
       std::string(kData) +
           "searchBlock.shareSize.unit: unknown variant `tb`, expected `mb` or `gb` at line 1 column 295"},
      {kPoints, points(block(count, size), block(R"({"enabled":false,"value":1,"y":2})", size)), 422,
       std::string(kData) +
           "browseQueueBlock.shareCount: unknown field `y`, expected `enabled` or `value` at line 1 column 380"},
  };
  for (const auto& item : cases) {
    const auto answer = replace(item.path, item.body);
    EXPECT_EQ(answer.status, item.status) << item.body;
    EXPECT_EQ(answer.body, item.answer) << item.body;
  }
}

}  // namespace
}  // namespace brellix::testing
