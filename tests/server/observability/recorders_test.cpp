#include "observability/recorders.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <variant>

#include "observability/activity.h"
#include "observability/session_lines.h"
#include "testkit/temp_dir.h"

namespace brellix::observability {
namespace {

using namespace std::chrono_literals;

class RecordersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OperationLogConfig config;
    config.logs_dir = temp_.path() / "logs";
    config.run_dir = temp_.path() / "run";
    auto log = OperationLog::start(config);
    ASSERT_TRUE(log);
    log_ = *log;
    subscriber_.emplace(log_->feed().subscribe());
  }

  // The next recorded event, or null when none was recorded.
  nlohmann::json next() {
    auto item = subscriber_->try_take();
    if (!item || !std::holds_alternative<OperationFeedItem>(*item)) return nullptr;
    return nlohmann::json::parse(*std::get<OperationFeedItem>(*item).json);
  }

  testing::TempDir temp_;
  std::shared_ptr<OperationLog> log_;
  std::optional<OperationFeed::Subscriber> subscriber_;
};

TEST_F(RecordersTest, AuditRecordedCarriesStateOnlyWhenGiven) {
  record_audit_recorded_event(log_, "admin", AuditAction::AdminUserMuzzle, "bob", AuditOutcome::Applied,
                              AuditState::On);
  auto event = next();
  EXPECT_EQ(event["messageKey"], "audit.recorded");
  EXPECT_EQ(event["category"], "audit");
  EXPECT_EQ(event["action"], "admin.user.muzzle");
  EXPECT_EQ(event["outcome"], "applied");
  EXPECT_EQ(event["state"], "on");
  EXPECT_EQ(event["level"], "info");
  record_audit_recorded_event(log_, "admin", AuditAction::ServerRestart, "host", AuditOutcome::Failure);
  event = next();
  EXPECT_FALSE(event.contains("state"));
  EXPECT_EQ(event["level"], "error");
}

TEST_F(RecordersTest, RefusalsWriteTheDegradedLine) {
  log_->shutdown(5s);
  ::testing::internal::CaptureStderr();
  record_audit_recorded_event(log_, "a", AuditAction::AdminBanAdd, "t", AuditOutcome::Success);
  record_guild_link_event(log_, true, GuildLinkEventKind::Failed, "here", "there", "outbound");
  record_guild_link_event(log_, false, GuildLinkEventKind::Failed, "here", "there", "outbound");
  record_admin_action_event(log_, "op", AdminNotice{false, 0, "text"}, std::nullopt);
  record_local2global_event(log_, "local2global.login_notified", "bob", "10.0.0.1", std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded action=admin.ban.add\n"
            "BRELLIX_OPERATION_LOG_DEGRADED event=guild.failed\n"
            "BRELLIX_OPERATION_LOG_DEGRADED event=admin.action\n"
            "BRELLIX_OPERATION_LOG_DEGRADED event=local2global.login_notified\n");
}

TEST_F(RecordersTest, AdminActionWritesModeAndDisplay) {
  auto record = new_admin_action(NoticeKind::BanAdd, NoticeSourceKind::Server, "srv", "bob");
  add_admin_action_field(record, NoticeField::Reason, "flood");
  record_admin_action_event(log_, "op", AdminNotice{true, 0x10, "bob banned"}, record);
  auto event = next();
  EXPECT_EQ(event["mode"], "MBAN");
  EXPECT_EQ(event["notice"], "bob banned");
  EXPECT_EQ(event["display"]["kind"], "banAdd");
  EXPECT_EQ(event["display"]["details"][0]["value"], "flood");

  ::testing::internal::CaptureStderr();
  record_admin_action_event(log_, "op", AdminNotice{true, 0x8, "?"}, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_OPERATION_LOG_DEGRADED event=admin.action reason=unknown-user-mode\n");
  EXPECT_TRUE(next().is_null());
}

TEST_F(RecordersTest, GuildLocal2GlobalAndAuditWriteFields) {
  record_guild_link_event(log_, true, GuildLinkEventKind::Refused, "here", "there", "inbound",
                          {{"side", std::string("remote")}, {"code", std::int64_t{4}}});
  auto event = next();
  EXPECT_EQ(event["messageKey"], "guild.refused");
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["code"], 4);
  record_local2global_event(log_, "local2global.unknown_external_address", "bob", "10.0.0.1", "203.0.113.5");
  event = next();
  EXPECT_EQ(event["category"], "local2global");
  EXPECT_EQ(event["globalAddress"], "203.0.113.5");
  OperationEvent login{"login.unregistered_rejected", OperationCategory::Login, std::nullopt, {}};
  EXPECT_EQ(queue_operation_event(log_, login, AuditHandOver::AckTimeout), OperationQueueResult::Queued);
  EXPECT_EQ(next()["auditWrite"], "ack_timeout");
}

TEST(SessionLines, EndLineWithUnknownsAndGhostKill) {
  SessionEndRecord record;
  record.user = "bob";
  record.ip = "10.0.0.2";
  record.peer_port = 5000;
  record.last_sent_payload_bytes = 12;
  record.end_reason = "PeerClosed";
  EXPECT_EQ(format_session_end_line(record),
            "BRELLIX_SESSION_END user=bob ip=10.0.0.2 peer_port=5000 local_port=- connected_seconds=- "
            "last_received_message_type=- last_received_ago_ms=- last_sent_message_type=- last_sent_ago_ms=- "
            "last_sent_payload_bytes=12 last_pong_ago_ms=- end=PeerClosed");
  record.local_port = 8888;
  record.last_pong_ago_ms = 30;
  record.new_peer_port = 5001;
  record.new_local_port = 8888;
  record.end_reason = "GhostKill";
  EXPECT_TRUE(format_session_end_line(record).ends_with(
      "last_pong_ago_ms=30 new_peer_port=5001 new_local_port=8888 end=GhostKill"));
  // Every field known, each in its own place; only one port of the new
  // connection known still names both.
  SessionEndRecord known;
  known.user = "al\nice";
  known.ip = "192.0.2.7";
  known.peer_port = 65535;
  known.local_port = 8888;
  known.connected_seconds = 18446744073709551615u;
  known.last_received_message_type = "203";
  known.last_received_ago_ms = 0;
  known.last_sent_message_type = "3";
  known.last_sent_ago_ms = 250;
  known.last_sent_payload_bytes = 4096;
  known.last_pong_ago_ms = 9;
  known.new_local_port = 7777;
  known.end_reason = "Shutdown";
  EXPECT_EQ(format_session_end_line(known),
            "BRELLIX_SESSION_END user=al\\x0aice ip=192.0.2.7 peer_port=65535 local_port=8888 "
            "connected_seconds=18446744073709551615 last_received_message_type=203 last_received_ago_ms=0 "
            "last_sent_message_type=3 last_sent_ago_ms=250 last_sent_payload_bytes=4096 last_pong_ago_ms=9 "
            "new_peer_port=- new_local_port=7777 end=Shutdown");
  ::testing::internal::CaptureStderr();
  log_session_end(record, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(format_login_endpoint_event("bob", "10.0.0.2", 5000, 8888, "nap 1.0", 4, 6699, "accepted"),
            "BRELLIX_LOGIN_ENDPOINT user=bob ip=10.0.0.2 peer_port=5000 local_port=8888 client=nap 1.0 link_speed=4 "
            "data_port=6699 result=accepted");
}

TEST(Activity, SaturatingCountersPeaksAndMinutes) {
  std::atomic<std::uint64_t> counter{std::numeric_limits<std::uint64_t>::max() - 1};
  saturating_add(counter, 5);
  EXPECT_EQ(counter.load(), std::numeric_limits<std::uint64_t>::max());

  ActivityCounters counters;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        counters.add_search(false);
        counters.record_stats_peaks(static_cast<std::uint64_t>(t * 1000 + i), 1, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counters.searches.load(), 4000u);
  EXPECT_EQ(counters.peak_network_users.load(), 3999u);
  EXPECT_FALSE(raise_max(counters.peak_network_users, 10));

  EXPECT_EQ(counters.search_minutes.last_minute(), 0u);
  counters.advance_minute();
  counters.add_search(true);
  EXPECT_EQ(counters.search_minutes.last_minute(), 4000u);
  EXPECT_EQ(counters.search_minutes.last_day(), 4001u);
  // After a whole day the first minute has left the ring.
  for (std::size_t i = 0; i < MinuteHistory::kSlots - 1; ++i) counters.advance_minute();
  EXPECT_EQ(counters.search_minutes.last_day(), 1u);
  EXPECT_EQ(counters.searches_remote.load(), 1u);
}

TEST(WallopCounters, DeliveriesAdd) {
  WallopDispatchCounters counters;
  counters.add_delivery({3, 1, 1, 1, 0, true});
  counters.count_snapshot_failure();
  EXPECT_EQ(counters.wallop_dispatch_attempted.load(), 3u);
  EXPECT_EQ(counters.wallop_dispatch_degraded.load(), 1u);
  EXPECT_EQ(counters.wallop_registry_snapshot_failed.load(), 1u);
}

}  // namespace
}  // namespace brellix::observability
