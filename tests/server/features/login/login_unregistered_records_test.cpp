#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "features/login/login_unregistered_records.h"
#include "login_fixture.h"
#include "observability/activity.h"

namespace brellix::features {
namespace {

class LoginUnregisteredRecordsTest : public testing::LoginTest {
 protected:
  // The login.unregistered_rejected events that arrived within a short wait.
  std::vector<nlohmann::json> refusal_events() {
    std::vector<nlohmann::json> events;
    auto take_arrived = [&] {
      while (events.empty()) {
        auto item = subscriber_->try_take();
        if (!item) return false;
        auto* feed = std::get_if<observability::OperationFeedItem>(&*item);
        if (!feed) continue;
        auto event = nlohmann::json::parse(*feed->json);
        if (event["messageKey"] == "login.unregistered_rejected") events.push_back(event);
      }
      return true;
    };
    (void)brellix::testing::wait_until(take_arrived, std::chrono::seconds(2), std::chrono::milliseconds(2));
    return events;
  }
};

// The records the bootstrap installs: operators who have not hidden wallops
// get the notice, and the refusal becomes an operation event naming the
// login (without an audit writer the event says the audit queue was closed).
TEST_F(LoginUnregisteredRecordsTest, ARefusedUnregisteredLoginTellsTheOperatorsAndIsRecorded) {
  auto counters = std::make_shared<observability::WallopDispatchCounters>();
  auto notices = std::make_shared<registry::UnregisteredNoticeService>(counters, registry_,
                                                                        settings::ProtocolLocale::En, 8192);
  features::LoginObservationHub hub;
  hub.operation_log = operation_log_;
  auto reach = login_reach();
  reach.unregistered_records = std::make_shared<UnregisteredLoginRecords>(notices, hub);
  install_login_services(std::move(reach));
  auto watching = log_in("watcher", registry::kLevelAdmin);
  auto hidden = log_in("hider", registry::kLevelAdmin, registry::kModeWallop);
  auto user = log_in("plain", registry::kLevelUser);
  snapshot_.allow_unregistered = false;

  auto attempt = log_in_with("nobody pw 0 \"nap 1.0\" 0");
  EXPECT_EQ(attempt.outcome,
            session_command::login_rejected(session_command::RegisteredLoginRejection::AccountNotFound));

  auto seen = testing::drain(watching).frames;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 404);
  EXPECT_NE(seen[0].payload.find("nobody"), std::string::npos) << seen[0].payload;
  EXPECT_TRUE(testing::drain(hidden).frames.empty());
  EXPECT_TRUE(testing::drain(user).frames.empty());

  auto events = refusal_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["username"], "nobody");
  EXPECT_EQ(events[0]["sourceIp"], "192.0.2.50");
  EXPECT_EQ(events[0]["clientName"], "nap");
  EXPECT_EQ(events[0]["localizedReason"], "Only registered users are allowed to login");
  EXPECT_EQ(events[0]["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(events[0]["auditWrite"], "queue_closed");
}

// The notice carries how the operation log took the refusal's record: a
// record the log could not queue makes the dispatch a degraded one.
TEST_F(LoginUnregisteredRecordsTest, TheNoticeCountsAnUnrecordedRefusalDegraded) {
  auto counters = std::make_shared<observability::WallopDispatchCounters>();
  auto notices = std::make_shared<registry::UnregisteredNoticeService>(counters, registry_,
                                                                        settings::ProtocolLocale::En, 8192);
  features::LoginObservationHub hub;
  hub.operation_log = operation_log_;
  auto reach = login_reach();
  reach.unregistered_records = std::make_shared<UnregisteredLoginRecords>(notices, hub);
  install_login_services(std::move(reach));
  auto watching = log_in("watcher", registry::kLevelAdmin);
  snapshot_.allow_unregistered = false;

  (void)log_in_with("nobody pw 0 \"nap 1.0\" 0");
  EXPECT_EQ(counters->wallop_dispatch_degraded.load(), 0u);

  operation_log_->shutdown(std::chrono::seconds(5));
  (void)log_in_with("someone pw 0 \"nap 1.0\" 0");
  EXPECT_EQ(counters->wallop_dispatch_degraded.load(), 1u);
  EXPECT_EQ(counters->wallop_dispatch_enqueued.load(), 2u);
  EXPECT_EQ(testing::drain(watching).frames.size(), 2u);
}

}  // namespace
}  // namespace brellix::features
