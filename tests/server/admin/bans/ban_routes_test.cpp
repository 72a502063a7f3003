// The ban routes over loopback HTTP: the checks of both documents in their
// order (also the unban's character checks), the ban mask, the answers of
// the console's ban and unban commands and one audit event per attempt that
// reached them.
#include "admin/bans/ban_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/management/management_fixture.h"

namespace brellix::admin {
namespace {

using Json = nlohmann::json;

TEST(BanMask, SidesAreTrimmedAndStarredWhenEmpty) {
  using Text = std::optional<std::string>;
  struct Case {
    Text user, address;
    std::optional<std::string> mask;
  };
  const Case cases[] = {
      {" bob ", std::nullopt, "bob!*"},
      {std::nullopt, "10.0.0.*", "*!10.0.0.*"},
      {"\u3000bob", "1.2.3.4 ", "bob!1.2.3.4"},
      {"", "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ban_mask(c.user, c.address), c.mask) << c.user.value_or("-");
  for (std::string_view text : {"a\tb", "a\x7f", "a\xc2\x85", "line\n"}) EXPECT_TRUE(has_control_character(text));
  for (std::string_view text : {"", "plain reason", "caf\xc3\xa9"}) EXPECT_FALSE(has_control_character(text));
}

class BanRoutes : public testing::ManagementRoutesTest {
 protected:
  void SetUp() override {
    ManagementRoutesTest::SetUp();
    admin_ = AuthenticatedAdmin{std::string("boss"), {}};
  }

  admin::testing::CurlAnswer post(const std::string& path, const std::string& body) { return call("POST", path, body); }
  Json bans() {
    auto answer = call("GET", "/api/v1/admin/bans", {}, false);
    return Json::parse(answer.body, nullptr, false);
  }
};

TEST_F(BanRoutes, RefusedDocumentsLeaveNoTrace) {
  struct Case {
    std::string body;
    long status;
    std::string_view answer;
  };
  const Case add_cases[] = {
      {R"({"username":"a b"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob","ipAddress":"1.2.3.4!x"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"ipAddress":"fe80::zz"})", 400, R"({"error":"invalid_ban_target"})"},
      // An IPv6 network's prefix length is digits only, as the ban store reads it.
      {R"({"ipAddress":"::1/+128"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":" ","ipAddress":null})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob","durationSecs":59})", 400, R"({"error":"invalid_ban_duration"})"},
      {R"({"username":"bob","durationSecs":2147483648})", 400, R"({"error":"invalid_ban_duration"})"},
      {R"({"username":"bob","reason":"two\nlines"})", 400, R"({"error":"invalid_ban_reason"})"},
      {R"({"username":"bob","reason":null})", 422, ""},
      {R"({"username":"bob","durationSecs":-1})", 422, ""},
      {R"({"username":"bob","extra":1})", 422, ""},
  };
  for (const auto& c : add_cases) {
    auto answer = post("/api/v1/admin/bans", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  const Case unban_cases[] = {
      {R"({})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob x"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob!1.2.3.4"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob","ipAddress":"1.2.3.4\r\nPRIVMSG"})", 400, R"({"error":"invalid_ban_target"})"},
      {R"({"username":"bob","reason":"x\ny"})", 400, R"({"error":"invalid_ban_reason"})"},
  };
  for (const auto& c : unban_cases) {
    auto answer = post("/api/v1/admin/bans/unban", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  EXPECT_EQ(call("POST", "/api/v1/admin/bans/unban", R"({"username":"bob"})", false).status, 415);
  EXPECT_TRUE(audits().empty());
  EXPECT_EQ(bans()["totalCount"], 0);
}

TEST_F(BanRoutes, AddConflictAndLift) {
  auto added = post("/api/v1/admin/bans", R"({"username":" spammer ","reason":" flood ","durationSecs":3600})");
  EXPECT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true})");
  auto listed = bans();
  ASSERT_EQ(listed["rows"].size(), 1u);
  EXPECT_EQ(listed["rows"][0]["username"], "spammer");
  EXPECT_EQ(listed["rows"][0]["reason"], "flood");

  auto again = post("/api/v1/admin/bans", R"({"username":"spammer"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.body, R"({"error":"ban_exists"})");

  auto lifted = post("/api/v1/admin/bans/unban", R"({"username":"spammer","reason":"served"})");
  EXPECT_EQ(lifted.status, 200) << lifted.body;
  auto missing = post("/api/v1/admin/bans/unban", R"({"username":"spammer"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"ban_not_found"})");
  EXPECT_EQ(bans()["totalCount"], 0);

  const std::pair<std::string_view, std::string_view> expected[] = {{"admin.ban.add", "success"},
                                                                     {"admin.ban.add", "rejected"},
                                                                     {"admin.ban.remove", "success"},
                                                                     {"admin.ban.remove", "rejected"}};
  auto recorded = audits();
  ASSERT_EQ(recorded.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(recorded[i].find(expected[i].first), std::string::npos) << recorded[i];
    EXPECT_NE(recorded[i].find(expected[i].second), std::string::npos) << recorded[i];
    EXPECT_NE(recorded[i].find("spammer!*"), std::string::npos) << recorded[i];
    EXPECT_NE(recorded[i].find("boss"), std::string::npos) << recorded[i];
  }
}

}  // namespace
}  // namespace brellix::admin
