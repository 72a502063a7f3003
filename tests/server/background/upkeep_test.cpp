// The hourly checkpoint and backup of main.sqlite on the manual clock (the
// first hour runs nothing, the grid holds, a held reader makes the
// checkpoint incomplete and the backup still runs, an unchanged database
// keeps no new generation, a stop to false is no stop), and the language
// watcher's reload when the pack file was replaced.
#include "background/upkeep_tasks.h"

#include <gtest/gtest.h>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "runtime/task_set.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "texts/language_pack.h"
#include "texts/protocol_text.h"
#include "testkit/manual_clock.h"

namespace brellix::background {
namespace {

using namespace std::chrono_literals;

std::size_t generations(const std::filesystem::path& root) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root / "backups", error)) {
    if (entry.path().extension() == ".sqlite") ++count;
  }
  return count;
}

class BackupTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(opened);
    database_ = *opened;
  }
  BackupTaskInputs inputs() {
    return BackupTaskInputs{&clock_, &scheduler_.blocking_pool(), database_, dir_.path(), nullptr};
  }
  void write_row() {
    auto writer = persistence::open_main_database(database_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch("INSERT INTO audit_events (occurred_at, actor, action, target, outcome, "
                                      "details_json) VALUES ('t', 'a', 'b', 'c', 'd', '{}')"));
  }

  ::brellix::testing::TempDir dir_;
  persistence::MainDatabase database_;
  brellix::testing::ManualClock clock_;
  runtime::Scheduler scheduler_;
};

TEST_F(BackupTaskTest, ARoundReportsABusyCheckpointAndStillBacksUp) {
  auto reader = persistence::open_main_database(database_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM users"));
  write_row();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(scheduler_.block_on(run_backup_round(inputs())));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines.starts_with("BRELLIX_MAIN_CHECKPOINT_INCOMPLETE stage=periodic log=")) << lines;
  EXPECT_EQ(lines.find("BRELLIX_OPERATION_LOG_DEGRADED"), std::string::npos);
  ASSERT_TRUE(reader->execute_batch("COMMIT"));
  EXPECT_EQ(generations(dir_.path()), 1u);
  // Nothing changed since: the new file is removed again.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(scheduler_.block_on(run_backup_round(inputs())));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(generations(dir_.path()), 1u);
}

TEST_F(BackupTaskTest, TheFirstRoundComesAfterAnHourAndOnlyAStopEndsTheTask) {
  auto [stop_sender, stop] = runtime::make_watch(false);
  runtime::TaskSet tasks(scheduler_.executor());
  tasks.spawn(backup_checkpoint_task(inputs(), stop));
  ASSERT_TRUE(clock_.wait_for_timers(1, 5s));
  clock_.advance(3599s);
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return generations(dir_.path()) != 0; }));
  clock_.advance(1s);
  EXPECT_TRUE(::brellix::testing::wait_until([&] { return generations(dir_.path()) != 0; }));
  EXPECT_EQ(generations(dir_.path()), 1u);
  stop_sender.send(false);
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return tasks.try_join_next().has_value(); }));
  stop_sender.send(true);
  auto joined = scheduler_.block_on(tasks.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->completed, 1u);
}

TEST(LanguageWatcherTest, OnlyAChangedPackIsReloaded) {
  ::brellix::testing::TempDir root;
  runtime::Scheduler scheduler;
  std::filesystem::create_directories(root.path() / "languages");
  const auto pack = root.path() / "languages" / "mine.lng";
  // Each version of the pack gives RECONNECT its own text, so the installed
  // text shows which version the server speaks.
  ::brellix::testing::write_file(pack, "[Main]\nRECONNECT=first\n");
  const auto stamped = std::filesystem::last_write_time(pack);
  auto installed = [] {
    return std::string(texts::lookup_protocol_text(texts::Key::RECONNECT, settings::ProtocolLocale::En));
  };
  ::testing::internal::CaptureStderr();
  texts::apply_protocol_language(root.path(), "mine");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(installed(), "first");
  // Rewritten in place to the same size and time: the same inode, size and
  // time, so to the watcher the same pack, though its text differs. Done
  // before the watcher starts, so its first look sees the same stamp.
  ::brellix::testing::write_file(pack, "[Main]\nRECONNECT=other\n");
  std::filesystem::last_write_time(pack, stamped);
  auto settings = std::make_shared<settings::OpenNapSettings>();
  settings->protocol_language_name = "mine";
  auto [settings_sender, settings_receiver] =
      runtime::make_watch<std::shared_ptr<const settings::OpenNapSettings>>(settings);
  auto [stop_sender, stop] = runtime::make_watch(false);
  runtime::TaskSet tasks(scheduler.executor());
  ::testing::internal::CaptureStderr();
  tasks.spawn(watch_protocol_language(LanguageWatchInputs{&scheduler.blocking_pool(), root.path()}, settings_receiver,
                                      stop));
  // The watch starts by marking the current settings seen, so a save before
  // that would go unseen. It starts on the scheduler's first worker, one
  // thread that runs what is posted to it in order, and runs up to its first
  // wait at once: once a task posted after the spawn has run, it waits.
  ASSERT_TRUE(scheduler.block_on([]() -> runtime::Awaitable<void> { co_return; }()));
  // A save that changes nothing about the pack reloads nothing: a reload
  // would install "other".
  settings_sender.send(settings);
  EXPECT_TRUE(::brellix::testing::stays_false([&] { return installed() != "first"; }));
  // The file replaced (a rename keeps the older time), then any save: reloaded.
  const auto staged = root.path() / "staged";
  ::brellix::testing::write_file(staged, "[Main]\nRECONNECT=second\n");
  std::filesystem::last_write_time(staged, stamped);
  std::filesystem::rename(staged, pack);
  settings_sender.send(settings);
  EXPECT_TRUE(::brellix::testing::wait_until([&] { return installed() == "second"; })) << installed();
  stop_sender.send(true);
  ASSERT_TRUE(scheduler.block_on(tasks.join()));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  std::size_t reloads = 0;
  for (std::size_t at = lines.find("BRELLIX_PROTOCOL_LANGUAGE installed="); at != std::string::npos;
       at = lines.find("BRELLIX_PROTOCOL_LANGUAGE installed=", at + 1)) {
    ++reloads;
  }
  EXPECT_EQ(reloads, 1u) << lines;
  texts::apply_protocol_language(root.path(), "");  // the built-in texts again for later tests
}

}  // namespace
}  // namespace brellix::background
