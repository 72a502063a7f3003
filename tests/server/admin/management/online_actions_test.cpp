// The batch actions on online users over loopback HTTP: validation of the
// whole request before any name, the result word per name in order, the
// ban-then-disconnect of idBan and ipBan, and the audit events each attempt
// leaves. (That a disconnect closes the session is shown by the serve test.)
#include "admin/management/online_actions.h"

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

TEST(OnlineActionChecks, NamesAndReasons) {
  for (std::string_view name : {"bob", "Ünal", "a.b-c"}) EXPECT_TRUE(is_valid_online_target_name(name)) << name;
  for (std::string_view name : {"", " bob", "bob ", "a b", "a!b", "a\"b", "a\x01", "a\xc2\xa0"}) {
    EXPECT_FALSE(is_valid_online_target_name(name)) << name;
  }
  EXPECT_EQ(normalize_action_reason("  flood  "), "flood");
  EXPECT_EQ(normalize_action_reason(""), "");
  EXPECT_FALSE(normalize_action_reason("a\tb"));
}

class OnlineActions : public handlers::testing::ChannelsTest {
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
      request.extensions.insert(AuthenticatedAdmin{});
      return router->dispatch(std::move(request));
    };
    served_ = std::make_unique<testing::ServedHandler>(router, handler);
    log_in(effects::read_console_name(runtime()), 5);
  }
  void TearDown() override {
    served_.reset();
    ChannelsTest::TearDown();
  }

  CurlAnswer act(const std::string& body) {
    return curl_request(served_->port(), "POST", "/api/v1/admin/users/online/actions", body,
                        {"Content-Type: application/json"});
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

TEST_F(OnlineActions, ARequestThatFailsValidationChangesNothing) {
  log_in("bob", 1);
  std::string many = R"({"action":"disconnect","names":[)";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
  many += "]}";
  for (const std::string& body : {std::string(R"({"action":"disconnect","names":[]})"), many,
                                  std::string(R"({"action":"disconnect","names":["bob","a b"]})"),
                                  std::string(R"({"action":"explode","names":["bob"]})"),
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
}  // namespace brellix::admin::management
