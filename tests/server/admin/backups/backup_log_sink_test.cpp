#include "admin/routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "observability/operation_log.h"
#include "persistence/backup_generations.h"
#include "testkit/temp_dir.h"

namespace brellix::admin {
namespace {

using namespace std::chrono_literals;

// The backup handlers' audit events reach the operation log as
// audit.recorded events; an action the sink does not know records nothing.
TEST(BackupLogSink, KnownBackupActionsBecomeAuditRecordedEvents) {
  brellix::testing::TempDir dir;
  observability::OperationLogConfig config;
  config.logs_dir = dir.path() / "logs";
  config.run_dir = dir.path() / "run";
  auto log = observability::OperationLog::start(config);
  ASSERT_TRUE(log);
  auto events = (*log)->feed().subscribe();
  auto sink = backup_operation_log_sink(*log);
  ASSERT_TRUE(sink);

  sink({"boss", "database.backup.unknown", "main.sqlite", "success"});
  sink({"boss", "database.backup.manual", "main.sqlite", "success"});
  auto item = events.try_take();
  ASSERT_TRUE(item && std::holds_alternative<observability::OperationFeedItem>(*item));
  const auto event = nlohmann::json::parse(*std::get<observability::OperationFeedItem>(*item).json);
  EXPECT_EQ(event["messageKey"], "audit.recorded");
  EXPECT_NE(event.dump().find("database.backup.manual"), std::string::npos) << event.dump();
  EXPECT_NE(event.dump().find("main.sqlite"), std::string::npos) << event.dump();
  EXPECT_FALSE(events.try_take());

  EXPECT_FALSE(backup_operation_log_sink(nullptr));
  (*log)->shutdown(5s);
}

}  // namespace
}  // namespace brellix::admin
