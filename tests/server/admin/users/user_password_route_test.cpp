// Setting and clearing a registered user's password over loopback HTTP:
// the login check afterwards, the password rules, the console level refused,
// the four id forms, unknown ids, and one audit event per request that
// passed the body reader (naming the user, never the password).
#include "admin/users/user_password_route.h"

#include <gtest/gtest.h>

#include "persistence/accounts/registered_accounts.h"
#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using testing::mentions;

constexpr std::string_view kCarol = "42000000-0000-0000-0000-000000000001";

class UserPasswordRoute : public testing::ManagementRoutesTest {
 protected:
  admin::testing::CurlAnswer put(std::string_view id, const std::string& body) {
    return call("PUT", "/api/v1/admin/users/" + std::string(id) + "/password", body);
  }
  persistence::LoginPasswordCheck check(std::string_view password) {
    std::array<std::uint8_t, 16> id{};
    id[0] = 0x42;
    id[15] = 1;
    auto checked = persistence::verify_login_password(*database_, id, password);
    EXPECT_TRUE(checked);
    return checked.value_or(persistence::LoginPasswordCheck::Mismatch);
  }
};

TEST(PasswordUserId, TheFourForms) {
  const auto expected = parse_password_user_id("0123abcd-0000-4000-8000-00000000beef");
  ASSERT_TRUE(expected);
  for (std::string_view text : {"0123abcd000040008000" "00000000beef", "{0123ABCD-0000-4000-8000-00000000BEEF}",
                                "urn:uuid:0123abcd-0000-4000-8000-00000000beef"}) {
    EXPECT_EQ(parse_password_user_id(text), expected) << text;
  }
  for (std::string_view text : {"", "0123abcd", "{0123abcd-0000-4000-8000-00000000beef", "urn:uuid:xyz",
                                "0123abcd-0000-4000-8000-00000000beefff"}) {
    EXPECT_FALSE(parse_password_user_id(text)) << text;
  }
}

TEST_F(UserPasswordRoute, SetsClearsAndRefuses) {
  add_account("carol", 1, 1);
  auto set = put(kCarol, R"({"password":"new secret 1"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"result":"ok"})");
  EXPECT_EQ(check("new secret 1"), persistence::LoginPasswordCheck::Match);
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.password.change", "carol", "success")) << recorded[0];
  EXPECT_EQ(recorded[0].find("new secret 1"), std::string::npos);

  struct Case {
    std::string id;
    std::string body;
    long status;
    std::string answer;
    std::string_view outcome;
  };
  const Case cases[] = {
      {std::string(kCarol), R"({"password":"tab\there"})", 400, R"({"result":"invalid_password"})", "rejected"},
      {std::string(kCarol), R"({"password":")" + std::string(1025, 'x') + "\"}", 400,
       R"({"result":"invalid_password"})", "rejected"},
      {"00000000-0000-4000-8000-000000000009", R"({"password":"x"})", 404, R"({"result":"unknown_user"})",
       "rejected"},
      {"not-an-id", R"({"password":"x"})", 400, R"({"error":"invalid_user_id"})", "rejected"},
  };
  for (const auto& c : cases) {
    auto answer = put(c.id, c.body);
    EXPECT_EQ(answer.status, c.status) << c.id;
    EXPECT_EQ(answer.body, c.answer) << c.id;
    recorded = audits();
    ASSERT_EQ(recorded.size(), 1u) << c.id;
    EXPECT_NE(recorded[0].find(c.outcome), std::string::npos) << recorded[0];
  }
  EXPECT_EQ(check("new secret 1"), persistence::LoginPasswordCheck::Match);
  EXPECT_EQ(put(kCarol, R"({"password":"x","other":1})").status, 422);
  EXPECT_TRUE(audits().empty());

  auto cleared = put("{" + std::string(kCarol) + "}", R"({"password":""})");
  EXPECT_EQ(cleared.body, R"({"result":"ok"})");
  // The login check now treats the account as one without a password.
  EXPECT_EQ(check("new secret 1"), persistence::LoginPasswordCheck::PasswordUnset);
  recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(mentions(recorded[0], "admin.password.clear", "carol", "success")) << recorded[0];

  add_account("console", 5, 2);
  auto console = put("42000000-0000-0000-0000-000000000002", R"({"password":"x"})");
  EXPECT_EQ(console.status, 403);
  EXPECT_EQ(console.body, R"({"result":"not_permitted"})");
}

}  // namespace
}  // namespace brellix::admin
