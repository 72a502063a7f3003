// The batch actions on online users over loopback HTTP: validation of the
// whole request before any name, the result word per name in order, the
// ban-then-disconnect of idBan and ipBan, and the audit events each attempt
// leaves. (That a disconnect closes the session is shown by the serve test.)
#include "admin/users/online_actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;

TEST(OnlineActionChecks, NamesAndReasons) {
  for (std::string_view name : {"bob", "Ünal", "a.b-c"}) EXPECT_TRUE(is_valid_online_target_name(name)) << name;
  for (std::string_view name : {"", " bob", "bob ", "a b", "a!b", "a\"b", "a\x01", "a\xc2\xa0"}) {
    EXPECT_FALSE(is_valid_online_target_name(name)) << name;
  }
  EXPECT_EQ(normalize_action_reason("  flood  "), "flood");
  EXPECT_EQ(normalize_action_reason(""), "");
  EXPECT_FALSE(normalize_action_reason("a\tb"));
}

class OnlineActions : public testing::ManagementRoutesTest {
 protected:
  admin::testing::CurlAnswer act(const std::string& body) {
    return call("POST", "/api/v1/admin/users/online/actions", body);
  }
};

TEST_F(OnlineActions, ARequestThatFailsValidationChangesNothing) {
  log_in("bob", 1);
  std::string many = R"({"action":"disconnect","names":[)";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
  many += "]}";
  for (const std::string& body : {std::string(R"({"action":"disconnect","names":[]})"), many,
                                  std::string(R"({"action":"disconnect","names":["bob","a b"]})"),
                                  std::string(R"({"action":"setLevel","names":["bob"]})"),
                                  std::string(R"({"action":"setLevel","names":["bob"],"level":5})"),
                                  std::string(R"({"action":"disconnect","names":["bob"],"level":1})"),
                                  std::string(R"({"action":"disconnect","names":["bob"],"reason":""})"),
                                  std::string(R"({"action":"idBan","names":["bob"],"reason":"a\nb"})")}) {
    auto answer = act(body);
    EXPECT_EQ(answer.status, 400) << body.substr(0, 80);
    EXPECT_EQ(answer.body, R"({"error":"invalid_user_action"})");
  }
  EXPECT_EQ(act(R"({"action":"disconnect","names":"bob"})").status, 422);
  EXPECT_EQ(act(R"({"action":"explode","names":["bob"]})").status, 422);
  EXPECT_TRUE(audits().empty());
}

TEST_F(OnlineActions, EachNameGetsItsResultInOrder) {
  log_in("bob", 1);
  log_in("carl", 1);
  auto answer = act(R"({"action":"disconnect","names":["bob","ghost","carl"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"results":[{"name":"bob","result":"ok"},{"name":"ghost","result":"not_found"},)"
                         R"({"name":"carl","result":"ok"}]})");
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_NE(recorded[1].find("ghost"), std::string::npos);
  EXPECT_NE(recorded[1].find("rejected"), std::string::npos) << recorded[1];
  EXPECT_NE(recorded[0].find("loopback-admin"), std::string::npos) << recorded[0];
}

TEST_F(OnlineActions, IdBanAndIpBanBanThenDisconnect) {
  log_in("bob", 1);
  auto by_name = act(R"({"action":"idBan","names":["bob"],"reason":" flood "})");
  EXPECT_EQ(by_name.body, R"({"results":[{"name":"bob","result":"ok"}]})");
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0].find("admin.ban.add"), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[0].find("bob!*"), std::string::npos) << recorded[0];
  EXPECT_NE(recorded[1].find("admin.user.disconnect"), std::string::npos) << recorded[1];

  log_in("dana", 1);
  auto by_address = act(R"({"action":"ipBan","names":["dana","nobody"]})");
  EXPECT_EQ(by_address.body,
            R"({"results":[{"name":"dana","result":"ok"},{"name":"nobody","result":"not_found"}]})");
  recorded = audits();
  ASSERT_EQ(recorded.size(), 2u);  // nobody's lookup failed: nothing recorded for it
  EXPECT_NE(recorded[0].find("*!192.0.2.1"), std::string::npos) << recorded[0];
}

}  // namespace
}  // namespace brellix::admin
