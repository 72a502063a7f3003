#include "features/login/login_greeting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "observability/operation_feed.h"
#include "persistence/main_database.h"
#include "testkit/database_runtime_fixture.h"
#include "testkit/peer_addresses.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;
using testing::split_database_frames;

registry::PeerAddress address(std::string_view text) {
  auto parsed = brellix::testing::registry_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(registry::PeerAddress{});
}

constexpr std::uint32_t kGlobal = (203u << 24) | (0u << 16) | (113u << 8) | 7u;
constexpr std::uint64_t kModeratorOnly = std::uint64_t{1} << 32;

class LoginGreeting : public testing::HandlersTest {};

TEST(Local2Global, LocalAddresses) {
  struct Case {
    std::string_view address;
    bool local;
  };
  constexpr Case kCases[] = {
      {"192.168.1.5", true},  {"192.169.1.5", false}, {"172.15.0.1", false},   {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},  {"10.1.2.3", true},      {"127.0.0.1", true},
      {"169.254.3.3", true},  {"0.0.0.0", true},      {"8.8.8.8", false},      {"::ffff:10.0.0.2", true},
      {"::ffff:8.8.8.8", false}, {"::", true},        {"::1", true},           {"fd00::5", true},
      {"fe80::1", true},      {"febf::1", true},      {"fec0::1", false},      {"2001:db8::1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_local_client_address(address(c.address)), c.local) << c.address;
}

TEST(Local2Global, ClassificationOrder) {
  auto replaced = classify_local2global(kGlobal, 0, address("192.168.1.5"), 1);
  EXPECT_EQ(replaced.kind, Local2GlobalKind::Replaced);
  EXPECT_EQ(replaced.global_address().text(), "203.0.113.7");

  EXPECT_EQ(classify_local2global(kGlobal, 0, address("192.169.1.5"), 1).kind, Local2GlobalKind::NotApplicable);
  EXPECT_EQ(classify_local2global(kGlobal, 0, address("2001:db8::1"), 1).kind, Local2GlobalKind::NotApplicable);
  EXPECT_EQ(classify_local2global(kGlobal, 0, address("fe80::1"), 1).kind, Local2GlobalKind::Replaced);

  auto mapped = classify_local2global(kGlobal, 0, address("::ffff:10.0.0.2"), 1);
  EXPECT_EQ(mapped.kind, Local2GlobalKind::Replaced);
  EXPECT_EQ(mapped.client.text(), "10.0.0.2");

  // Moderator-only: a User keeps a private address, a Moderator does not.
  EXPECT_EQ(classify_local2global(kModeratorOnly | kGlobal, 0, address("10.0.0.2"), 1).kind,
            Local2GlobalKind::NotApplicable);
  EXPECT_EQ(classify_local2global(kModeratorOnly | kGlobal, 0, address("10.0.0.2"), 2).kind,
            Local2GlobalKind::Replaced);

  // The detected address stands in for a missing configured one; neither: unresolved.
  auto detected = classify_local2global(0, (198u << 24) | (51u << 16) | (100u << 8) | 1u, address("10.0.0.2"), 1);
  EXPECT_EQ(detected.kind, Local2GlobalKind::Replaced);
  EXPECT_EQ(detected.global_address().text(), "198.51.100.1");
  EXPECT_EQ(classify_local2global(0, 0, address("10.0.0.2"), 1).kind, Local2GlobalKind::Unresolved);
}

TEST_F(LoginGreeting, ResolutionIsReportedAndNoticed) {
  auto outcome = classify_local2global(kGlobal, 0, address("192.168.1.5"), 1);
  auto line = [](std::string_view user, const Local2GlobalOutcome& resolved) {
    auto report = describe_local2global_resolution(user, resolved);
    return report ? std::optional<std::string>(report->line) : std::nullopt;
  };
  EXPECT_EQ(line("alice", outcome), "BRELLIX_LOCAL2GLOBAL_REPLACED user=alice from=192.168.1.5 to=203.0.113.7");
  EXPECT_EQ(line("bob", classify_local2global(0, 0, address("10.0.0.2"), 1)),
            "BRELLIX_LOCAL2GLOBAL_UNRESOLVED user=bob from=10.0.0.2");
  EXPECT_EQ(line("carol", classify_local2global(0, 0, address("8.8.8.8"), 1)), std::nullopt);

  auto notice = build_local2global_notice(runtime(), outcome, protocol::Encoding::Cp932);
  ASSERT_TRUE(notice);
  EXPECT_EQ(split_database_frames({*notice}),
            (std::vector<DatabaseFrame>{{621, "local2global: Your IP Address converted from:192.168.1.5 to:203.0.113.7"}}));
}

class LoginObservationTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    observability::OperationLogConfig config;
    config.logs_dir = dir_.path() / "logs";
    config.run_dir = dir_.path() / "run";
    auto log = observability::OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
  }
  void TearDown() override { log_->shutdown(std::chrono::seconds(5)); }

  registry::LoginObservation observation() {
    registry::LoginObservation o;
    o.origin_server = "srv";
    o.username = "alice";
    o.client_name = "client";
    o.localized_reason = unregistered_login_reason(runtime());
    o.source_ip = registry::PeerAddress::v4(192, 0, 2, 9);
    o.request_id = "r1";
    o.observed_at = std::chrono::system_clock::now();
    return o;
  }

  nlohmann::json next_event(observability::OperationFeed::Subscriber& subscriber) {
    auto item = subscriber.try_take();
    EXPECT_TRUE(item && std::holds_alternative<observability::OperationFeedItem>(*item));
    if (!item || !std::holds_alternative<observability::OperationFeedItem>(*item)) return {};
    return nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
  }

  // The audit rows stored, once the writer has stored what it was handed.
  std::int64_t audit_rows() {
    auto connection = persistence::open_main_database(*database_);
    EXPECT_TRUE(connection);
    if (!connection) return -1;
    auto statement = connection->prepare("SELECT COUNT(*) FROM audit_events");
    EXPECT_TRUE(statement);
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_int64(0).value_or(-1);
  }

  observability::OperationRecorder log_;
};

TEST_F(LoginObservationTest, AuditIsWrittenAndTheEventCarriesTheOutcome) {
  auto audit = observability::AuditWriter::start(*database_);
  ASSERT_TRUE(audit);
  auto subscriber = log_->feed().subscribe();
  auto result = run(record_unregistered_login_observation(observation(), {log_, *audit, &scheduler_.blocking_pool()}));
  EXPECT_EQ(result, observability::OperationQueueResult::Queued);
  auto event = next_event(subscriber);
  EXPECT_EQ(event["messageKey"], "login.unregistered_rejected");
  EXPECT_EQ(event["auditWrite"], "written");
  EXPECT_EQ(event["reasonKey"], "unregistered_login_not_allowed");
  EXPECT_EQ(event["localizedReason"], "Only registered users are allowed to login");
  (*audit)->stop(std::chrono::seconds(5));
  EXPECT_EQ(audit_rows(), 1);
}

TEST_F(LoginObservationTest, StoppedOrMissingAuditWriterStillRecordsTheEvent) {
  auto audit = observability::AuditWriter::start(*database_);
  ASSERT_TRUE(audit);
  (*audit)->stop(std::chrono::seconds(5));
  auto subscriber = log_->feed().subscribe();
  run(record_unregistered_login_observation(observation(), {log_, *audit, &scheduler_.blocking_pool()}));
  EXPECT_EQ(next_event(subscriber)["auditWrite"], "queue_closed");
  run(record_unregistered_login_observation(observation(), {log_, nullptr, &scheduler_.blocking_pool()}));
  EXPECT_EQ(next_event(subscriber)["auditWrite"], "queue_closed");
  EXPECT_EQ(audit_rows(), 0);
}

TEST_F(LoginObservationTest, WithoutAnOperationLogNothingIsRecorded) {
  auto result = run(record_unregistered_login_observation(observation(), {nullptr, nullptr, nullptr}));
  EXPECT_EQ(result, observability::OperationQueueResult::Closed);
}

}  // namespace
}  // namespace brellix::features
