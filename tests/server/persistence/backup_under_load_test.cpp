// A generation written while another connection keeps writing, and the
// start-up sweep of what cut-off backups and readers leave in the backups
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "persistence/backup_generations.h"
#include "persistence/staged_restore.h"
#include "testkit/wait.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::count_on;
using testing::DataRootTest;
using testing::exec_on;
using testing::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// About 6 MB of audit rows, so that a copy of the file takes many pages.
void pad_database(const fs::path& database) {
  exec_on(database,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
          "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) "
          "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'pad', 'pad', 'pad', 'success', "
          "json_object('pad', printf('%.1000c', 'x')) FROM n");
}

// Inserts one audit row every 5 ms on a connection of its own and counts
// the rows whose commit has returned.
class SteadyWriter {
 public:
  explicit SteadyWriter(fs::path database) : thread_([this, database] { run(database); }) {}
  ~SteadyWriter() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t acknowledged() const { return acknowledged_; }
  bool failed() const { return failed_; }

 private:
  void run(const fs::path& database) {
    auto connection = open_main_database_file(database);
    if (!connection) {
      failed_ = true;
      return;
    }
    auto next = Clock::now();
    while (!stopping_) {
      auto inserted = connection->execute(
          "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
          "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'writer', 'load', 'main.sqlite', 'success', '{}')");
      if (!inserted) {
        failed_ = true;
        return;
      }
      ++acknowledged_;
      next += std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> acknowledged_{0};
  std::thread thread_;
};

TEST_F(DataRootTest, GenerationFinishesUnderSteadyWritesWithEverythingWrittenBefore) {
  pad_database(main_path());
  SteadyWriter writer(main_path());
  // The backup starts with the writes under way: a tenth of a second of them.
  constexpr std::int64_t kWritesBefore = 20;
  EXPECT_TRUE(::brellix::testing::wait_until([&writer] { return writer.acknowledged() >= kWritesBefore || writer.failed(); }));
  const std::int64_t before = writer.acknowledged();
  ASSERT_GT(before, 0);

  const auto started = Clock::now();
  auto backup = std::async(std::launch::async, [this] { return write_backup_generation(context_, "manual"); });
  const bool finished = backup.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  writer.stop();  // lets a copy that keeps restarting end
  auto written = backup.get();
  EXPECT_TRUE(finished) << "no generation within 10 s of steady writes";
  EXPECT_FALSE(writer.failed());
  ASSERT_TRUE(written) << written.error().cause;
  std::cout << "generation under load written in " << took.count() << " ms\n";

  const fs::path file = backups() / written->database_file;
  EXPECT_GE(count_on(file, "SELECT COUNT(*) FROM audit_events WHERE actor = 'writer'"), before);
  EXPECT_EQ(written->sha256, *sha256_file_hex(file));
  EXPECT_EQ(written->size_bytes, fs::file_size(file));
  auto listed = list_backup_generations(backups());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(DataRootTest, SweepRemovesCutOffGenerationsAndSideFilesOnly) {
  const BackupManifest kept = write_generation();
  const std::string kept_file = kept.database_file;
  // What a kill during a copy leaves: a partial file and its journal.
  const std::string cut = "main-manual-1766000000000000001.sqlite";
  write_file(backups() / cut, "SQLite format 3");
  write_file(backups() / (cut + "-journal"), "journal");
  write_file(backups() / ("." + cut + ".json.tmp"), "{");
  // A side file without its database, and a reader's side files beside a
  // listed generation.
  write_file(backups() / "main-hourly-1766000000000000002.sqlite-shm", "");
  write_file(backups() / (kept_file + "-wal"), "");
  write_file(backups() / (kept_file + "-shm"), std::string(32768, '\0'));
  // Not generations: other names, a manifest with its file gone, a folder.
  const std::vector<std::string> foreign = {"notes.sqlite", "main-manual-x1.sqlite", "main-weekly-1.sqlite",
                                            "main-manual-3.sqlite.json", "main-hourly-4.sqlite.tmp"};
  for (const auto& name : foreign) write_file(backups() / name, "keep");
  fs::create_directories(backups() / "main-manual-5.sqlite");

  auto removed = remove_generation_leftovers(backups());
  ASSERT_TRUE(removed);
  std::sort(removed->begin(), removed->end());
  std::vector<std::string> expected = {cut, cut + "-journal", "." + cut + ".json.tmp",
                                       "main-hourly-1766000000000000002.sqlite-shm",
                                       kept_file + "-shm", kept_file + "-wal"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*removed, expected);

  std::vector<std::string> left = foreign;
  left.push_back("main-manual-5.sqlite");
  left.push_back(kept_file);
  left.push_back(kept_file + ".json");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(backups()), left);
  auto listed = list_backup_generations(backups());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), kept);

  // A second sweep finds nothing; a missing folder has nothing to sweep.
  EXPECT_TRUE(remove_generation_leftovers(backups())->empty());
  EXPECT_TRUE(remove_generation_leftovers(root() / "none")->empty());
}

TEST_F(DataRootTest, ReadingGenerationsLeavesNoSideFiles) {
  testing::add_user(main_path(), "01", "alice");
  const BackupManifest first = write_generation();
  const BackupManifest second = write_generation("hourly");
  ASSERT_TRUE(list_backup_generations(backups()));
  ASSERT_TRUE(find_backup_generation(backups(), first.database_file));
  ASSERT_TRUE(verify_backup_file(backups() / first.database_file, first.database_file));
  EXPECT_EQ(count_registered_users(backups() / second.database_file), 1u);
  auto staged = stage_restore(context_, backups() / first.database_file, "admin");
  ASSERT_TRUE(staged) << staged.error().cause;

  for (const auto& manifest : {first, second}) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(with_suffix(backups() / manifest.database_file, suffix)))
          << manifest.database_file << suffix;
    }
  }
}

}  // namespace
}  // namespace brellix::persistence::backup_restore
