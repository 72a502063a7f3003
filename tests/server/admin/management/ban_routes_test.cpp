// The ban routes over loopback HTTP: the checks of both documents in their
// order (also the unban's character checks), the ban mask, the answers of
// the console's ban and unban commands and one audit event per attempt that
// reached them.
#include "admin/management/ban_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/auth.h"
#include "effects/command_runtime.h"
#include "observability/operation_log.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/effects/operation_fixture.h"
#include "server/handlers/channels_fixture.h"

namespace brellix::admin::management {
namespace {

using Json = nlohmann::json;
using testing::curl_request;
using testing::CurlAnswer;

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

class BanRoutes : public handlers::testing::ChannelsTest {
 protected:
  void SetUp() override {
    ChannelsTest::SetUp();
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    events_.emplace(log_->feed().subscribe());
    auto with_live_changes = runtime();
    with_live_changes.live_changes = std::make_shared<effects::testing::FakeLiveChanges>();
    auto backend = std::make_shared<const handlers::ManagementBackend>(
        handlers::ManagementBackendParts{with_live_changes, lists_, scheduler_.executor()});
    auto state = new_management_state(backend, log_, scheduler_.blocking_pool(), scheduler_.clock());
    ASSERT_TRUE(state);
    auto router = std::make_shared<const http::Router>(management_routes(std::move(*state)));
    http::Handler handler = [router](http::Request request) {
      request.extensions.insert(AuthenticatedAdmin{std::string("boss"), {}});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<testing::ServedHandler>(router, handler);
    // The operator console's own session, as the running service keeps it.
    log_in(effects::read_console_name(runtime()), 5);
  }
  void TearDown() override {
    served_.reset();
    ChannelsTest::TearDown();
  }

  CurlAnswer post(const std::string& path, const std::string& body) {
    return curl_request(served_->port(), "POST", path, body, {"Content-Type: application/json"});
  }
  Json bans() {
    auto answer = curl_request(served_->port(), "GET", "/api/v1/admin/bans", {}, {});
    return Json::parse(answer.body, nullptr, false);
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    while (auto item = events_->try_take()) {
      const auto* feed = std::get_if<observability::OperationFeedItem>(&*item);
      if (!feed) continue;
      if (Json::parse(*feed->json, nullptr, false).value("messageKey", "") == "audit.recorded") out.push_back(*feed->json);
    }
    return out;
  }

  observability::OperationRecorder log_;
  std::optional<decltype(std::declval<observability::OperationLog&>().feed().subscribe())> events_;
  std::unique_ptr<testing::ServedHandler> served_;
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
  EXPECT_EQ(curl_request(served_->port(), "POST", "/api/v1/admin/bans/unban", R"({"username":"bob"})", {}).status,
            415);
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
}  // namespace brellix::admin::management
