#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_fixture.h"
#include "persistence/hourly_backup.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::add_user;
using testing::DataRootTest;
using testing::exec_on;
namespace fs = std::filesystem;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class HourlyBackupTest : public DataRootTest {
 protected:
  void set_runtime_document(const std::string& json) {
    exec_on(main_path(),
            "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
            "('open_nap_runtime', 1, '" + json + "', 't', 'test') "
            "ON CONFLICT(section) DO UPDATE SET json_value = excluded.json_value");
  }
  std::vector<std::string> listed_files() {
    std::vector<std::string> names;
    auto listed = list_backup_generations(backups());
    EXPECT_TRUE(listed);
    if (!listed) return names;
    for (const auto& manifest : *listed) names.push_back(manifest.database_file);
    std::sort(names.begin(), names.end());
    return names;
  }
  int next_user_ = 1;
  // A write, so that the next generation has other content.
  void change_database() {
    char id[3];
    std::snprintf(id, sizeof id, "%02x", next_user_);
    add_user(main_path(), id, "user" + std::to_string(next_user_));
    ++next_user_;
  }
};

TEST_F(HourlyBackupTest, KeepsAChangeAndDropsADuplicate) {
  auto first = run_hourly_backup(context_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  ASSERT_EQ(listed_files().size(), 1u);

  auto second = run_hourly_backup(context_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(listed_files().size(), 1u);
  // Neither the duplicate's database nor its manifest stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 2);

  change_database();
  auto third = run_hourly_backup(context_);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  EXPECT_EQ(listed_files().size(), 2u);
}

// Beyond the newest three (the fresh one among them), what is older than
// the retention goes.
TEST_F(HourlyBackupTest, RetentionDeletesOldGenerationsButKeepsTheNewestThree) {
  set_runtime_document(R"({"retentionDays": 1})");
  const std::int64_t now = now_seconds();
  struct Aged {
    std::int64_t age;
    bool kept;
  };
  const std::vector<Aged> ages = {
      {4 * 86400, false}, {3 * 86400, false}, {2 * 86400, true}, {86400 / 2, true}};
  std::vector<std::string> files;
  for (const auto& aged : ages) {
    change_database();
    const auto manifest = write_generation();
    edit_manifest(manifest.database_file, [&](BackupManifest& m) { m.created_at_unix = now - aged.age; });
    files.push_back(manifest.database_file);
  }
  // Side files of an expired generation go with it; a folder of that name stays.
  testing::write_file(backups() / (files[0] + "-wal"), "w");
  fs::create_directories(backups() / (files[1] + "-wal"));

  change_database();
  auto kept = run_hourly_backup(context_);
  ASSERT_TRUE(kept) << kept.error().cause;
  EXPECT_TRUE(*kept);
  const auto remaining = listed_files();
  ASSERT_EQ(remaining.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(fs::exists(backups() / files[i]), ages[i].kept) << files[i];
    EXPECT_EQ(fs::exists(backup_manifest_path(backups(), files[i])), ages[i].kept) << files[i];
  }
  EXPECT_FALSE(fs::exists(backups() / (files[0] + "-wal")));
  EXPECT_TRUE(fs::is_directory(backups() / (files[1] + "-wal")));
}

// The wall clock stepped 100 days forward (or the server was stopped that
// long): every earlier generation is older than the 90 days kept, but the
// history does not shrink to the fresh generation; the newest earlier ones
// stay, in creation order whatever the order of the names.
TEST_F(HourlyBackupTest, AClockStepForwardKeepsTheNewestGenerations) {
  const std::int64_t step = 100 * 86400;
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    change_database();
    files.push_back(write_generation(i % 2 == 0 ? "manual" : "hourly").database_file);
  }
  // Made an hour apart before the step, the first written the newest (as
  // after a step back between the writes), so the names' order is the
  // opposite of the creation order.
  const std::vector<std::int64_t> hours_before_step = {1, 2, 3, 4};
  const std::int64_t now = now_seconds();
  for (std::size_t i = 0; i < files.size(); ++i) {
    edit_manifest(files[i], [&](BackupManifest& m) { m.created_at_unix = now - step - hours_before_step[i] * 3600; });
  }

  change_database();
  auto kept = run_hourly_backup(context_);
  ASSERT_TRUE(kept) << kept.error().cause;
  EXPECT_TRUE(*kept);
  const auto remaining = listed_files();
  ASSERT_EQ(remaining.size(), kAlwaysKeptGenerations) << ::testing::PrintToString(remaining);
  EXPECT_TRUE(std::count(remaining.begin(), remaining.end(), files[0]));
  EXPECT_TRUE(std::count(remaining.begin(), remaining.end(), files[1]));
  EXPECT_FALSE(std::count(remaining.begin(), remaining.end(), files[2]));
  EXPECT_FALSE(std::count(remaining.begin(), remaining.end(), files[3]));
}

// Within one second of creation time, the time in the names orders the
// generations, whatever the kinds: the deduplication compares with the
// later one, and a listing order does not decide.
TEST_F(HourlyBackupTest, GenerationsOfOneSecondAreOrderedByTheTimeInTheirNames) {
  BackupManifest a;
  BackupManifest b;
  a.created_at_unix = b.created_at_unix = 1'700'000'000;
  a.database_file = "main-pre-restore-1700000000000000002.sqlite";
  b.database_file = "main-hourly-1700000000000000001.sqlite";
  EXPECT_TRUE(newer_generation(a, b));
  EXPECT_FALSE(newer_generation(b, a));
  b.database_file = "main-manual-999.sqlite";  // fewer digits: earlier
  EXPECT_TRUE(newer_generation(a, b));
  b.database_file = "copied.sqlite";  // no time in the name: after those with one
  EXPECT_TRUE(newer_generation(a, b));
  b.created_at_unix += 1;  // the creation time comes first
  EXPECT_FALSE(newer_generation(a, b));
}

TEST_F(HourlyBackupTest, DuplicateOfAnOldGenerationSkipsRetention) {
  set_runtime_document(R"({"retentionDays": 1})");
  const auto only = write_generation();
  edit_manifest(only.database_file, [](BackupManifest& m) { m.created_at_unix -= 100 * 86400; });
  auto result = run_hourly_backup(context_);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(listed_files(), std::vector<std::string>{only.database_file});
}

TEST_F(HourlyBackupTest, NewestGenerationStaysHoweverOld) {
  set_runtime_document(R"({"retentionDays": 1})");
  auto first = run_hourly_backup(context_);
  ASSERT_TRUE(first);
  const auto name = listed_files().front();
  edit_manifest(name, [](BackupManifest& m) { m.created_at_unix += 365 * 86400; });  // newer than anything
  change_database();
  ASSERT_TRUE(run_hourly_backup(context_));
  // The fresh one is older than the edited one but within a day: both stay.
  EXPECT_EQ(listed_files().size(), 2u);
}

TEST_F(HourlyBackupTest, RetentionSettingFallsBackToNinetyDays) {
  struct Case {
    std::string document;
    std::uint32_t days;
  };
  const std::vector<Case> cases = {
      {R"({"retentionDays": 30})", 30},
      {R"({"retentionDays": 4294967295})", 4294967295u},
      {R"({"retentionDays": 4294967296})", 90},
      {R"({"retentionDays": 0})", 90},
      {R"({"retentionDays": -3})", 90},
      {R"({"retentionDays": "30"})", 90},
      {R"({"retentionDays": 30.5})", 90},
      {R"({"other": 1})", 90},
      {R"([30])", 90},
  };
  auto missing = read_backup_retention_days(context_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 90u);
  for (const auto& c : cases) {
    set_runtime_document(c.document);
    auto days = read_backup_retention_days(context_);
    ASSERT_TRUE(days) << c.document;
    EXPECT_EQ(*days, c.days) << c.document;
  }
  set_runtime_document("{not json");
  auto broken = read_backup_retention_days(context_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, BackupErrorKind::Manifest);
  // The hourly run keeps its generation but reports the broken document.
  auto run = run_hourly_backup(context_);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, BackupErrorKind::Manifest);
  EXPECT_EQ(listed_files().size(), 1u);
}

}  // namespace
}  // namespace brellix::persistence::backup_restore
