// Enumeration words in the built program's administration request bodies:
// a word is read where the body is read, as a string or as the one-entry
// object {"word": null}, and a word outside its list is the reader's
// refusal with its position, before the route looks at anything else; a
// value that is neither is refused by the JSON reading itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;

constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kChannels = "/api/v1/admin/channels/registered";

class ServeAdminWordsTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, headers, std::move(body));
  }
  // The required level word the channel list shows for `name`, or "".
  std::string listed_level(std::string_view name) {
    const auto answer = call("GET", "/api/v1/admin/channels");
    const auto rows = Json::parse(answer.body, nullptr, false);
    if (!rows.is_object() || !rows.contains("rows")) return {};
    for (const auto& row : rows["rows"]) {
      if (row.value("name", "") == name) return row.value("requiredLevel", "");
    }
    return {};
  }

  // A PUT under the revision that the page's GET names in its ETag.
  admin::testing::Answer put_under_etag(std::string_view path, std::string body) {
    const auto tag = call("GET", path).header("ETag").value_or("\"0\"");
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                          "\r\nContent-Type: application/json\r\nIf-Match: " + tag + "\r\n";
    return ask(admin_port_, "PUT", path, headers, std::move(body));
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

TEST_F(ServeAdminWordsTest, AChannelsLevelIsReadAsAWordOfTheFiveLevels) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  auto channel = [](std::string_view name, std::string_view level) {
    return R"({"name":")" + std::string(name) + R"(","topic":"t","private":false,"minLevel":)" + std::string(level) +
           "}";
  };
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;      // the whole answer; empty: not compared
    std::string_view level;  // the level listed afterwards; empty: none
  };
  const Case cases[] = {
      {channel("#word1", R"("moderator")"), 201, R"({"channel":"#word1"})", "moderator"},
      {channel("#word2", R"({"admin":null})"), 201, R"({"channel":"#word2"})", "admin"},
      {channel("#word3", R"("console")"), 422,
       std::string(kData) +
           "minLevel: unknown variant `console`, expected one of `leech`, `user`, `moderator`, `admin`, `elite` at "
           "line 1 column 65",
       ""},
      {channel("#word4", R"("User")"), 422,
       std::string(kData) +
           "minLevel: unknown variant `User`, expected one of `leech`, `user`, `moderator`, `admin`, `elite` at line "
           "1 column 62",
       ""},
      {channel("#word5", R"({"user":1})"), 422, "", ""},
      // Any other value where a word stands is no JSON the reading accepts.
      {channel("#word6", "1"), 400, std::string(kSyntax) + "minLevel: expected value at line 1 column 57", ""},
      {channel("#word7", "null"), 400, std::string(kSyntax) + "minLevel: expected value at line 1 column 57", ""},
  };
  for (const auto& item : cases) {
    const auto answer = call("POST", kChannels, item.body);
    EXPECT_EQ(answer.status, item.status) << item.body << "\n" << answer.body;
    if (!item.answer.empty()) {
      EXPECT_EQ(answer.body, item.answer) << item.body;
    }
    if (item.status == 422) {
      EXPECT_TRUE(answer.body.starts_with(std::string(kData) + "minLevel: ")) << answer.body;
    }
  }
  for (const auto& item : cases) {
    const auto name = Json::parse(item.body)["name"].get<std::string>();
    EXPECT_EQ(listed_level(name), item.level) << name;
  }
}

TEST_F(ServeAdminWordsTest, TheAdministrationExposureIsReadAsAWord) {
  prepare_data_root();
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  constexpr std::string_view kAccess = "/api/v1/admin/settings/admin-access";
  auto access = [](std::string_view exposure) {
    return R"({"exposure":)" + std::string(exposure) + R"(,"passwordEnabled":false,"username":"","password":""})";
  };
  const auto capitals = put_under_etag(kAccess, access(R"("LAN")"));
  EXPECT_EQ(capitals.status, 422u);
  EXPECT_EQ(capitals.body, std::string(kData) +
                               "exposure: unknown variant `LAN`, expected one of `loopback`, `lan`, `external` at "
                               "line 1 column 17");
  const auto number = put_under_etag(kAccess, access("1"));
  EXPECT_EQ(number.status, 400u);
  EXPECT_EQ(number.body, std::string(kSyntax) + "exposure: expected value at line 1 column 13");

  const auto object = put_under_etag(kAccess, access(R"({"loopback":null})"));
  EXPECT_EQ(object.status, 200u) << object.body;
  EXPECT_EQ(Json::parse(object.body, nullptr, false).value("exposure", ""), "loopback") << object.body;
}

}  // namespace
}  // namespace brellix::testing
