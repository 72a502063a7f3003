#include "observability/audit.h"

#include <gtest/gtest.h>

#include <future>

#include "observability/admin_action.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::observability {
namespace {

using namespace std::chrono_literals;

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(temp_.path() / "main.sqlite");
    ASSERT_TRUE(opened) << persistence::persistence_error_detail(opened.error());
    database_ = *opened;
  }

  persistence::Connection connect() {
    auto connection = persistence::open_main_database(database_);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  std::int64_t rows() {
    auto connection = connect();
    return *persistence::query_int64(connection, "SELECT COUNT(*) FROM audit_events");
  }

  AuditRecord record(std::string details = "{}") {
    AuditRecord r;
    r.occurred_at_ms = 1'765'789'503'042;  // 2025-12-15T09:05:03.042Z
    r.actor = "anonymous";
    r.action = AuditAction::AuthenticationLoginUnregisteredRejected;
    r.target = "bob";
    r.outcome = AuditOutcome::Rejected;
    r.details_json = std::move(details);
    return r;
  }

  testing::TempDir temp_;
  persistence::MainDatabase database_;
};

TEST(AuditVocabulary, TextsByCode) {
  EXPECT_EQ(audit_action_text(AuditAction::AdminAccessUpdate), "admin.access.update");
  EXPECT_EQ(audit_action_text(AuditAction::ServerRestart), "server.restart");
  EXPECT_EQ(audit_action_text(AuditAction::AdminPasswordReissueMailed), "admin.password.reissue.mailed");
  EXPECT_EQ(audit_action_text(AuditAction::AdminImportTolvane), "admin.import.tolvane");
  EXPECT_EQ(audit_action_text(AuditAction::AdminTolvaneCompatUpdate), "admin.tolvane_compat.update");
  EXPECT_EQ(static_cast<int>(AuditAction::AdminTolvaneCompatUpdate), 29);
  EXPECT_EQ(audit_outcome_text(AuditOutcome::Failure), "failure");
  EXPECT_EQ(audit_outcome_text(AuditOutcome::Applied), "applied");
}

TEST_F(AuditTest, DirectInsertsStampNowAndRedactDetails) {
  auto connection = connect();
  ASSERT_TRUE(insert_audit_event(connection, "admin", AuditAction::ServerReboot, "host", AuditOutcome::Success,
                                 R"({"password":"p","note":"n"})"));
  ASSERT_TRUE(append_audit_event(database_, "admin", AuditAction::AdminImportTolvane, "tolvane",
                                 AuditOutcome::Failure, "{}"));
  auto statement = connection.prepare("SELECT occurred_at, action, outcome, details_json FROM audit_events ORDER BY id");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(statement->column_text(0)->size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  EXPECT_EQ(*statement->column_text(1), "server.reboot");
  EXPECT_EQ(*statement->column_text(3), R"({"note":"n","password":"[REDACTED]"})");
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(*statement->column_text(1), "admin.import.tolvane");
  EXPECT_EQ(*statement->column_text(2), "failure");
  // Not an object: refused by the table.
  EXPECT_FALSE(insert_audit_event(connection, "a", AuditAction::ServerRestart, "t", AuditOutcome::Success, "[]"));
}

TEST_F(AuditTest, WriterAcknowledgesByResult) {
  auto writer = AuditWriter::start(database_, 8, 2s, 100);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ((*writer)->hand_over(record(R"({"localizedReason":"x","token":"t"})")), AuditHandOver::Written);
  {
    auto connection = connect();
    auto statement = connection.prepare("SELECT occurred_at, details_json FROM audit_events");
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(*statement->column_text(0), "2025-12-15T09:05:03.042Z");
    EXPECT_EQ(*statement->column_text(1), R"({"localizedReason":"x","token":"[REDACTED]"})");
  }
  EXPECT_EQ((*writer)->hand_over(record("[1]")), AuditHandOver::Constraint);

  // The write lock held elsewhere past the writer's busy timeout.
  auto holder = connect();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::Busy);
  ASSERT_TRUE(holder.execute_batch("ROLLBACK"));

  ASSERT_TRUE(holder.execute_batch("DROP TABLE audit_events"));
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::Failed);

  EXPECT_TRUE((*writer)->stop(5s));
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::QueueClosed);
  EXPECT_EQ(audit_write_word(AuditHandOver::AckTimeout), "ack_timeout");
}

TEST_F(AuditTest, SlowWriterTimesOutThenFillsAndStillStoresEverythingQueued) {
  auto writer = AuditWriter::start(database_, 1, 50ms, 5000);
  ASSERT_TRUE(writer);
  auto holder = connect();
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
  // The writer takes the first record and waits on the lock; the second
  // fills the one slot; the third finds the queue full.
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::AckTimeout);
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::AckTimeout);
  EXPECT_EQ((*writer)->hand_over(record()), AuditHandOver::QueueFull);
  ASSERT_TRUE(holder.execute_batch("ROLLBACK"));
  EXPECT_TRUE((*writer)->stop(5s));
  EXPECT_EQ(rows(), 2);
}

TEST(AdminActionRecordTest, DetailsKeepOrderAndSkipBlanks) {
  auto record = new_admin_action(NoticeKind::Kill, NoticeSourceKind::Actor, "op", "bob");
  add_admin_action_field(record, NoticeField::Reason, "   ");
  add_admin_action_field(record, NoticeField::Reason, "");
  EXPECT_EQ(admin_action_json(record),
            R"({"details":[],"kind":"kill","sourceKind":"actor","sourceName":"op","target":"bob"})");
  add_admin_action_field(record, NoticeField::Size, " big ");
  add_admin_action_field_owned(record, NoticeField::Ban, "b");
  EXPECT_EQ(admin_action_json(record),
            R"({"details":[{"field":"size","value":" big "},{"field":"ban","value":"b"}],"kind":"kill",)"
            R"("sourceKind":"actor","sourceName":"op","target":"bob"})");
  EXPECT_EQ(notice_kind_word(NoticeKind::LinkDuplicateHandle), "linkDuplicateHandle");
  EXPECT_EQ(notice_kind_word(NoticeKind::LevelChange), "levelChange");
  EXPECT_EQ(static_cast<int>(NoticeKind::LinkDuplicateHandle), 59);
  EXPECT_EQ(notice_field_word(NoticeField::Client), "client");
  EXPECT_EQ(notice_source_kind_word(NoticeSourceKind::Server), "server");
}

}  // namespace
}  // namespace brellix::observability
