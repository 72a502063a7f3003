#include "persistence/maintenance.h"

#include <gtest/gtest.h>

#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = *database;
  }
  Connection open() { return std::move(*open_main_database(database_)); }
  ::brellix::testing::TempDir dir_;
  MainDatabase database_;
};

TEST_F(MaintenanceTest, CheckpointIsBusyWhileAReaderHoldsASnapshot) {
  auto idle = run_wal_checkpoint(database_);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->busy);
  EXPECT_EQ(idle->log, 0);
  EXPECT_EQ(idle->checkpointed, 0);

  auto reader = open();
  ASSERT_TRUE(reader.execute_batch("BEGIN; SELECT COUNT(*) FROM users"));
  auto writer = open();
  ASSERT_TRUE(writer.execute_batch("INSERT INTO audit_events (occurred_at, actor, action, target, outcome, "
                                   "details_json) VALUES ('t', 'a', 'b', 'c', 'd', '{}')"));
  ::testing::internal::CaptureStderr();
  checkpoint_main_database(database_, "exit");
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("BRELLIX_MAIN_CHECKPOINT_DEGRADED stage=exit busy=1 log=")) << line;
  ASSERT_TRUE(reader.execute_batch("COMMIT"));

  ::testing::internal::CaptureStderr();
  checkpoint_main_database(database_, "restart");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(MaintenanceTest, ReadRevisionsNeedBothScopes) {
  auto revisions = read_admin_read_revisions(database_);
  ASSERT_TRUE(revisions);
  EXPECT_EQ(revisions->users, 0);
  auto c = open();
  EXPECT_TRUE(read_admin_read_revision(c, "guild_peers").error().is_no_row());
  ASSERT_TRUE(c.execute_batch("DELETE FROM admin_read_revisions WHERE scope = 'bans'"));
  EXPECT_EQ(read_admin_read_revisions(database_).error().kind, PersistenceErrorKind::Storage);
}

TEST_F(MaintenanceTest, LinkedServerHostIgnoresCaseAndAFailedLookupIsAnError) {
  auto c = open();
  ASSERT_TRUE(c.execute_batch("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) VALUES "
                              "('Hub.Example', 8888, 1, x'00')"));
  EXPECT_EQ(ensure_not_linked_server(c, "hub.EXAMPLE").value(), LinkedServerHostCheck::Taken);
  EXPECT_EQ(ensure_not_linked_server(c, "other.example").value(), LinkedServerHostCheck::Free);
  ASSERT_TRUE(c.execute_batch("PRAGMA foreign_keys = OFF; DROP TABLE linked_servers"));
  EXPECT_EQ(ensure_not_linked_server(c, "other.example").error().kind, PersistenceErrorKind::Storage);
}

}  // namespace
}  // namespace brellix::persistence
