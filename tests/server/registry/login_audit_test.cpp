#include "registry/login_audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "observability/operation_log.h"
#include "testkit/temp_dir.h"

namespace brellix::registry {
namespace {

TEST(LoginAuditTest, RecordsReachTheOperationLogAndARefusalIsALine) {
  brellix::testing::TempDir logs;
  brellix::testing::TempDir run;
  observability::OperationLogConfig config;
  config.logs_dir = logs.path();
  config.run_dir = run.path();
  auto log = observability::OperationLog::start(std::move(config));
  ASSERT_TRUE(log) << observability::describe(log.error());
  const LoginAuditSink sink(*log);
  sink.record_audit_recorded_event("alice", "authentication.password.reissue.consumed", "alice", "success");

  auto snapshot = (*log)->query_snapshot(std::nullopt, observability::kAllOperationCategories, 10);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->events.size(), 1u);
  const auto event = nlohmann::json::parse(snapshot->events[0]);
  EXPECT_EQ(event["messageKey"], "audit.recorded");
  EXPECT_EQ(event["actor"], "alice");
  EXPECT_EQ(event["action"], "authentication.password.reissue.consumed");
  EXPECT_EQ(event["target"], "alice");
  EXPECT_EQ(event["outcome"], "success");

  ASSERT_TRUE((*log)->shutdown(std::chrono::seconds(5)));
  ::testing::internal::CaptureStderr();
  sink.record_audit_recorded_event("bob", "authentication.password.reissue.consumed", "bob", "success");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_OPERATION_LOG_DEGRADED event=audit.recorded action=authentication.password.reissue.consumed\n");
}

}  // namespace
}  // namespace brellix::registry
