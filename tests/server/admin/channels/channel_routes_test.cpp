// The channel pages over loopback HTTP: the payload measures, the channel
// list rows, registering, changing and unregistering channels with the name
// normalisation and the size checks, the force-enter guard of the removal,
// and the message-of-the-day route.
#include "admin/channels/channel_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/management/management_fixture.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;

// "文" is two bytes in CP932 and three in UTF-8.
const std::string kKanji = "\xe6\x96\x87";

TEST(ChannelPayloads, MeasureTheLargerEncodingOfTheirFrames) {
  // "#a topic": name, one space, topic.
  EXPECT_EQ(measure_channel_topic_payload("#a", "topic", protocol::Encoding::Cp932), 8u);
  EXPECT_EQ(measure_channel_topic_payload("#a", kKanji, protocol::Encoding::Cp932), 5u);
  EXPECT_EQ(measure_channel_topic_payload("#a", kKanji, protocol::Encoding::Utf8), 6u);
  EXPECT_EQ(largest_payload([&](protocol::Encoding encoding) { return measure_channel_topic_payload("#a", kKanji, encoding); }), 6u);
  // An emoji has no CP932 form: only the UTF-8 measure counts.
  EXPECT_EQ(measure_channel_topic_payload("#a", "\xf0\x9f\x98\x80", protocol::Encoding::Cp932), std::nullopt);
  EXPECT_EQ(largest_payload([](protocol::Encoding encoding) { return measure_channel_topic_payload("#a", "\xf0\x9f\x98\x80", encoding); }),
            7u);

  // Each line is "#a Server \"line\"" with quotes made backquotes; comment
  // lines are left out and a CR before the LF is dropped.
  EXPECT_EQ(measure_channel_motd_payload("#a", "ab\r\nlonger \"line\"\n;a comment that is longest of all", protocol::Encoding::Cp932),
            10u + 13u + 2u);
  EXPECT_EQ(measure_channel_motd_payload("#a", ";only\n;comments", protocol::Encoding::Cp932), std::nullopt);
  EXPECT_EQ(largest_payload([](protocol::Encoding encoding) { return measure_channel_motd_payload("#a", ";only", encoding); }), std::nullopt);
}

class ChannelRoutes : public testing::ManagementRoutesTest {
 protected:
  void SetUp() override {
    ManagementRoutesTest::SetUp();
    ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "srv"));
  }

  static std::string document(std::string_view name, std::string_view topic, std::string_view extra = "") {
    Json body{{"name", name}, {"topic", topic}, {"private", false}, {"minLevel", "user"}};
    std::string text = body.dump();
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + std::string(extra) + "}";
    return text;
  }

  Json channel_rows() {
    auto answer = call("GET", "/api/v1/admin/channels", {}, false);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body)["rows"];
  }
};

TEST_F(ChannelRoutes, NamesAreNormalisedOnSaveButNotOnDelete) {
  struct Step {
    std::string method;
    std::string body;
    long status;
    std::string answer;
  };
  const std::string path = "/api/v1/admin/channels/registered";
  const Step steps[] = {
      {"POST", document("_chat", "hello"), 201, R"({"channel":"#_chat"})"},
      {"POST", document("lobby", ""), 201, R"({"channel":"lobby"})"},
      {"POST", document("#_CHAT", "again"), 409, R"({"error":"channel_exists"})"},
      {"PUT", document("_chat", "changed", R"("memberLimit":7,"anonymous":true)"), 200, R"({"channel":"#_chat"})"},
      {"PUT", document("nowhere", "x"), 404, R"({"error":"channel_not_found"})"},
      {"DELETE", R"({"name":"_chat"})", 404, R"({"error":"channel_not_found"})"},
      {"POST", document("tiny", "", R"("memberLimit":1)"), 400, R"({"error":"invalid_channel"})"},
      {"POST", document("emoji", "\xf0\x9f\x98\x80"), 400, R"({"error":"invalid_channel"})"},
      // 11 kanji fit in CP932 (23 bytes with "#") but take 34 in UTF-8.
      {"POST", document([&] { std::string s; for (int i = 0; i < 11; ++i) s += kKanji; return s; }(), ""), 400,
       R"({"error":"invalid_channel"})"},
  };
  for (const auto& step : steps) {
    auto answer = call(step.method, path, step.body);
    EXPECT_EQ(answer.status, step.status) << step.method << " " << step.body << ": " << answer.body;
    EXPECT_EQ(answer.body, step.answer) << step.method << " " << step.body;
  }

  const Json rows = channel_rows();
  const auto chat = std::ranges::find(rows, Json("#_chat"), [](const Json& row) { return row["name"]; });
  ASSERT_NE(chat, rows.end()) << rows;
  EXPECT_EQ((*chat)["topic"], "changed");
  EXPECT_EQ((*chat)["capacity"], 7);
  EXPECT_EQ((*chat)["requiredLevel"], "user");
  EXPECT_EQ((*chat)["state"], Json::parse(R"({"registered":true,"moderated":false,"private":false,
                                              "topicChangeable":true,"anonymous":true})"));
  EXPECT_EQ((*chat)["motdEditable"], true);
  EXPECT_EQ((*chat)["topicPayloadSize"], 14);
  EXPECT_EQ((*chat)["payloadLimit"], 8192);
  const auto lobby = std::ranges::find(rows, Json("lobby"), [](const Json& row) { return row["name"]; });
  ASSERT_NE(lobby, rows.end());
  EXPECT_EQ((*lobby)["capacity"], 100);

  auto removed = call("DELETE", path, R"({"name":"#_CHAT"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"channel":"#_chat"})");
  EXPECT_EQ(channel_rows().size(), 1u);
  // The channel routes leave no audit event.
  EXPECT_TRUE(audits().empty());
}

TEST_F(ChannelRoutes, UnreadableDocumentsAreTheReadersRefusals) {
  const std::string path = "/api/v1/admin/channels/registered";
  for (const auto& body : {document("a", "", R"("memberLimit":70000)"), document("a", "", R"("extra":1)"),
                           std::string(R"({"name":"a","topic":"","private":false,"minLevel":"console"})"),
                           std::string(R"({"name":"a","topic":"","private":false})")}) {
    EXPECT_EQ(call("POST", path, body).status, 422) << body;
  }
  EXPECT_EQ(call("DELETE", path, R"({"name":"a","other":1})").status, 422);
  EXPECT_EQ(call("POST", path, document("a", ""), false).status, 415);
  admin_.reset();
  auto anonymous = call("POST", path, document("a", ""));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_TRUE(anonymous.body.empty());
  EXPECT_TRUE(channel_rows().empty());
}

TEST_F(ChannelRoutes, TopicsAndMotdsAreCheckedAgainstThePayloadLimitFirst) {
  // "#sz " and the topic: 8192 bytes fit, one more does not.
  const std::string fits(8192 - 4, 'a');
  const std::string path = "/api/v1/admin/channels/registered";
  auto over = call("POST", path, document("#sz", fits + "a"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(Json::parse(over.body), Json::parse(R"({"error":"payload_too_large","size":8193,"limit":8192})"));
  // Also for a channel that does not exist.
  EXPECT_EQ(call("PUT", path, document("#none", fits + "a")).status, 400);
  EXPECT_EQ(call("POST", path, document("#sz", fits)).status, 201);

  // A motd line: "#sz Server \"line\"" is 13 bytes besides the line.
  const std::string motd_path = "/api/v1/admin/channels/%23sz/motd";
  const std::string line(8192 - 13, 'b');
  auto long_line = call("PUT", motd_path, Json{{"motd", "short\n" + line + "b"}}.dump());
  EXPECT_EQ(long_line.status, 400) << long_line.body;
  auto changed = call("PUT", motd_path, Json{{"motd", "short\n" + line + "\n;comment"}}.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"channel":"#sz"})");
  const Json row = channel_rows()[0];
  EXPECT_TRUE(row["motd"] == "short\n" + line + "\n;comment");
  EXPECT_EQ(row["motdPayloadSize"], 8192);

  // A comment-only motd has no size and passes; only a registered channel
  // has a stored motd.
  auto dynamic = call("PUT", "/api/v1/admin/channels/%23unregistered/motd", R"({"motd":";only a comment"})");
  EXPECT_EQ(dynamic.status, 404);
  EXPECT_EQ(dynamic.body, R"({"error":"channel_not_found"})");
  // A path whose escapes do not decode to text is refused before the body.
  for (const std::string bad : {"%2", "%zz", "%ff"}) {
    auto refused = call("PUT", "/api/v1/admin/channels/" + bad + "/motd", R"({"motd":"x"})");
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body.find("error"), std::string::npos) << bad;
  }
}

TEST_F(ChannelRoutes, AChannelThatAForceEnterRuleNamesStaysRegistered) {
  const std::string path = "/api/v1/admin/channels/registered";
  ASSERT_EQ(call("POST", path, document("#forced", "")).status, 201);
  auto record = settings::load_settings_snapshot(*database_);
  ASSERT_TRUE(record);
  auto forced = settings::clone_settings_snapshot(record->settings);
  forced.force_enter.enabled = false;
  forced.force_enter.rules.push_back(settings::ForceEnterRule{"#FORCED", {settings::ForceEnterLevel::User}});
  ASSERT_TRUE(settings::save_settings_snapshot(*settings_, *database_, record->revision, forced, "test"));

  auto refused = call("DELETE", path, R"({"name":"#forced"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"channel_used_by_force_enter"})");
  EXPECT_EQ(call("DELETE", path, Json{{"name", std::string(33, 'x')}}.dump()).body, R"({"error":"invalid_channel"})");
  EXPECT_EQ(channel_rows().size(), 1u);

  // Without the settings control the rules are not read: the removal
  // reaches the store.
  auto without_settings = runtime();
  without_settings.settings = nullptr;
  auto state = new_management_state(
      std::make_shared<const features::ManagementBackend>(features::ManagementBackendParts{without_settings, lists_, {}}),
      log_, scheduler_.blocking_pool(), scheduler_.clock());
  ASSERT_TRUE(state);
  auto router = std::make_shared<const http::Router>(management_routes(std::move(*state)));
  http::Handler handler = [router](http::Request request) {
    request.extensions.insert(AuthenticatedAdmin{});
    return router->dispatch(std::move(request));
  };
  admin::testing::ServedHandler served(router, handler);
  auto removed = admin::testing::curl_request(served.port(), "DELETE", path, R"({"name":"#forced"})",
                                              {"Content-Type: application/json"});
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(channel_rows().empty());
}

}  // namespace
}  // namespace brellix::admin
