#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_fixture.h"
#include "migration_fixture.h"
#include "persistence/backup_generations.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::add_user;
using testing::DataRootTest;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

BackupManifest sample_manifest() {
  BackupManifest manifest;
  manifest.schema_version = 65;
  manifest.source_app = "brellix-server";
  manifest.created_at = "2026-01-02T03:04:05Z";
  manifest.created_at_unix = 1767323045;
  manifest.source_app_version = "1.1.6";
  manifest.size_bytes = 4096;
  manifest.sha256 = std::string(64, 'a');
  manifest.integrity_check = "ok";
  manifest.database_file = "main-manual-1.sqlite";
  manifest.registered_users = 3;
  return manifest;
}

TEST(BackupManifest, WritesKeysInOrderWithTwoSpaceIndentAndNoFinalNewline) {
  BackupManifest manifest = sample_manifest();
  auto bytes = write_backup_manifest(manifest);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"formatVersion\": 1,\n"
            "  \"schemaVersion\": 65,\n"
            "  \"sourceApp\": \"brellix-server\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05Z\",\n"
            "  \"createdAtUnix\": 1767323045,\n"
            "  \"sourceAppVersion\": \"1.1.6\",\n"
            "  \"sizeBytes\": 4096,\n"
            "  \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"integrityCheck\": \"ok\",\n"
            "  \"databaseFile\": \"main-manual-1.sqlite\",\n"
            "  \"registeredUsers\": 3\n"
            "}");
  manifest.registered_users.reset();
  bytes = write_backup_manifest(manifest);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("registeredUsers"), std::string::npos);
  EXPECT_TRUE(bytes->ends_with("\"main-manual-1.sqlite\"\n}"));
  auto back = read_backup_manifest(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, manifest);
}

TEST(BackupManifest, ReadingRules) {
  const std::string full = *write_backup_manifest(sample_manifest());
  struct Case {
    std::string name;
    std::string json;
    bool reads;
  };
  const std::string tail = "\"databaseFile\": \"main-manual-1.sqlite\"";
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = full;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      {"complete", full, true},
      {"extra key", replace("{\n", "{\n  \"extra\": [1, {\"a\": 2}],\n"), true},
      {"registeredUsers null", replace("\"registeredUsers\": 3", "\"registeredUsers\": null"), true},
      {"without registeredUsers", replace(",\n  \"registeredUsers\": 3", ""), true},
      {"trailing whitespace", full + " \n", true},
      {"array form", R"([1, 65, "brellix-server", "t", 1, "1.1.6", 5, "h", "ok", "f.sqlite"])", true},
      {"array form with count", R"([1, 65, "brellix-server", "t", 1, "1.1.6", 5, "h", "ok", "f.sqlite", 2])", true},
      {"short array", R"([1, 65, "brellix-server", "t", 1, "1.1.6", 5, "h", "ok"])", false},
      {"missing sha256", replace("\"sha256\": \"" + std::string(64, 'a') + "\",\n", ""), false},
      {"missing sourceAppVersion", replace("  \"sourceAppVersion\": \"1.1.6\",\n", ""), false},
      {"repeated key", replace("{\n", "{\n  \"sizeBytes\": 1,\n"), false},
      {"fractional size", replace("\"sizeBytes\": 4096", "\"sizeBytes\": 4096.5"), false},
      {"negative size", replace("\"sizeBytes\": 4096", "\"sizeBytes\": -1"), false},
      {"formatVersion too large", replace("\"formatVersion\": 1", "\"formatVersion\": 4294967296"), false},
      {"size as text", replace("\"sizeBytes\": 4096", "\"sizeBytes\": \"4096\""), false},
      {"trailing characters", full + "x", false},
      {"not an object", "\"manifest\"", false},
  };
  for (const auto& c : cases) {
    auto read = read_backup_manifest(c.json);
    EXPECT_EQ(read.has_value(), c.reads) << c.name << (read ? "" : ": " + read.error());
  }
  auto nulled = read_backup_manifest(replace("\"registeredUsers\": 3", "\"registeredUsers\": null"));
  ASSERT_TRUE(nulled);
  EXPECT_FALSE(nulled->registered_users.has_value());
  EXPECT_FALSE(read_backup_manifest(tail).has_value());
}

TEST(BackupFiles, BackupFileNames) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"main-manual-1.sqlite", true}, {".sqlite", true},         {"a.sqlit", false},
      {"../a.sqlite", false},         {"sub/a.sqlite", false},   {"sub\\a.sqlite", false},
      {"a.sqlite.json", false},       {"", false},               {"a.SQLITE", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_backup_file_name(c.name), c.valid) << c.name;
  EXPECT_EQ(backup_generation_file_name("pre-restore", 1767323045123456789), "main-pre-restore-1767323045123456789.sqlite");
}

TEST(BackupFiles, ReadOnlySnapshotUris) {
  struct Case {
    std::string_view path;
    std::string_view uri;
  };
  const Case cases[] = {
      {"C:\\Data Root\\backups\\a#1.sqlite", "file:///C:/Data%20Root/backups/a%231.sqlite?mode=ro&immutable=1"},
      {"/data/100%/x?y&z.sqlite", "file:///data/100%25/x%3fy&z.sqlite?mode=ro&immutable=1"},
      {"", "file:///?mode=ro&immutable=1"},
      {"/\xff.sqlite", "file:///\xef\xbf\xbd.sqlite?mode=ro&immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(readonly_snapshot_uri(c.path), c.uri) << c.path;
}

TEST_F(DataRootTest, ManualGenerationIsVerifiedAndDescribed) {
  add_user(main_path(), "01", "alice");
  add_user(main_path(), "02", "console", 5);
  const BackupManifest manifest = write_generation();
  const fs::path file = backups() / manifest.database_file;
  EXPECT_TRUE(manifest.database_file.starts_with("main-manual-"));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(file.native() + "-wal"));
  EXPECT_EQ(manifest.size_bytes, fs::file_size(file));
  EXPECT_EQ(manifest.sha256, *sha256_file_hex(file));
  EXPECT_EQ(manifest.schema_version, 65);
  EXPECT_EQ(manifest.registered_users, 1u);  // level 5 is never counted
  EXPECT_EQ(manifest.created_at.size(), 20u);
  EXPECT_EQ(testing::user_count(file), 2);

  const std::string on_disk = read_file(backup_manifest_path(backups(), manifest.database_file));
  EXPECT_EQ(on_disk, *write_backup_manifest(manifest));
  EXPECT_EQ(std::count(on_disk.begin(), on_disk.end(), '\n'), 12);  // eleven keys, two braces
  // The manifest went through a temporary file that the rename consumed.
  for (const auto& entry : fs::directory_iterator(backups())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }

  auto listed = list_backup_generations(backups());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), manifest);
  auto found = find_backup_generation(backups(), manifest.database_file);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, file);
  auto unknown = find_backup_generation(backups(), "main-manual-2.sqlite");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, BackupErrorKind::InvalidInput);
}

TEST_F(DataRootTest, DatabaseAtAnOlderVersionIsRefusedAndLeavesNothing) {
  testing::exec_on(main_path(), "PRAGMA user_version = 64; DELETE FROM schema_migrations WHERE version = 65");
  auto written = write_backup_generation(context_, "manual");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, BackupErrorKind::InvalidInput);
  EXPECT_EQ(fmt_backup_error(written.error()), "backup input is invalid");
  EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(DataRootTest, IntegrityProblemsAreRefused) {
  // An index whose declared column no longer matches its entries.
  testing::exec_on(main_path(),
                   "CREATE TABLE scratch (a, b); CREATE INDEX scratch_index ON scratch(a); "
                   "INSERT INTO scratch VALUES (1, 2); PRAGMA writable_schema = ON; "
                   "UPDATE sqlite_schema SET sql = 'CREATE INDEX scratch_index ON scratch(b)' "
                   "WHERE name = 'scratch_index'");
  auto verified = verify_backup_file(main_path(), "main.sqlite");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind, BackupErrorKind::InvalidInput);
  auto written = write_backup_generation(context_, "manual");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, BackupErrorKind::InvalidInput);
  EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(DataRootTest, VerifyRefusesAForeignDatabase) {
  const fs::path foreign = root() / "foreign.sqlite";
  {
    auto connection = Connection::open(foreign.native(), kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); PRAGMA user_version = 65"));
  }
  auto verified = verify_backup_file(foreign, "foreign.sqlite");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind, BackupErrorKind::InvalidInput);
}

TEST_F(DataRootTest, ListingSkipsEveryManifestThatDoesNotDescribeItsFile) {
  struct Case {
    std::string name;
    std::function<void(BackupManifest&)> edit;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](BackupManifest&) {}, true},
      {"count unknown", [](BackupManifest& m) { m.registered_users.reset(); }, true},
      {"upper-case digest", [](BackupManifest& m) { for (auto& c : m.sha256) c = static_cast<char>(std::toupper(c)); }, false},
      {"size one more", [](BackupManifest& m) { m.size_bytes += 1; }, false},
      {"empty program version", [](BackupManifest& m) { m.source_app_version.clear(); }, false},
      {"other program", [](BackupManifest& m) { m.source_app = "other"; }, false},
      {"format 2", [](BackupManifest& m) { m.format_version = 2; }, false},
      {"schema 66", [](BackupManifest& m) { m.schema_version = 66; }, false},
      {"schema differs from file", [](BackupManifest& m) { m.schema_version = 64; }, false},
      {"integrity not ok", [](BackupManifest& m) { m.integrity_check = "bad"; }, false},
      {"folder part", [](BackupManifest& m) { m.database_file = "../" + m.database_file; }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(backups());
    const BackupManifest manifest = write_generation();
    edit_manifest(manifest.database_file, c.edit);
    auto listed = list_backup_generations(backups());
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(listed->size(), c.listed ? 1u : 0u) << c.name;
  }
}

TEST_F(DataRootTest, ListingChecksNamesAndWhereTheFilesLive) {
  const BackupManifest manifest = write_generation();
  const fs::path manifest_path = backup_manifest_path(backups(), manifest.database_file);

  // A manifest under another name than its database's.
  fs::rename(manifest_path, backups() / "other.sqlite.json");
  EXPECT_TRUE(list_backup_generations(backups())->empty());
  fs::rename(backups() / "other.sqlite.json", manifest_path);

  // The database replaced by a link to a copy in another folder.
  const fs::path outside = root() / "outside.sqlite";
  fs::rename(backups() / manifest.database_file, outside);
  fs::create_symlink(outside, backups() / manifest.database_file);
  EXPECT_TRUE(list_backup_generations(backups())->empty());
}

TEST_F(DataRootTest, MissingFolderListsEmptyAndAFileInItsPlaceFails) {
  auto empty = list_backup_generations(backups());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  write_file(backups(), "not a folder");
  EXPECT_FALSE(list_backup_generations(backups()));
  auto found = find_backup_generation(backups(), "main-manual-1.sqlite");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, BackupErrorKind::Io);
}

TEST_F(DataRootTest, SnapshotOpensPathsWithUriCharacters) {
  const fs::path folder = root() / "a b#c%d?e&f";
  fs::create_directories(folder);
  fs::copy_file(main_path(), folder / "copy.sqlite");
  auto snapshot = open_readonly_snapshot(folder / "copy.sqlite");
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  EXPECT_EQ(*read_user_version_row(*snapshot), 65);
  EXPECT_FALSE(fs::exists(folder / "copy.sqlite-wal"));
  // Read-only: no write gets through.
  EXPECT_FALSE(snapshot->execute_batch("CREATE TABLE t (x)"));
}

TEST_F(DataRootTest, PreImportGenerationIsNamedByItsKind) {
  auto name = backup_before_import(database_, root());
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->starts_with("main-pre-import-"));
  EXPECT_TRUE(fs::exists(backups() / *name));
}

TEST(BackupFiles, FamilyHelpers) {
  ::brellix::testing::TempDir dir;
  const fs::path p = dir.path() / "x.sqlite";
  for (auto suffix : {"", "-wal", "-shm", "-journal"}) write_file(p.native() + suffix, "x");
  auto existing = existing_database_files(p);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->size(), 4u);

  ASSERT_TRUE(remove_side_files(p));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(fs::exists(p.native() + "-journal"));
  ASSERT_TRUE(remove_database_family_and_journal(p));
  EXPECT_TRUE(existing_database_files(p)->empty());
  EXPECT_TRUE(remove_database_family(p));  // nothing there is no failure

  // A side file that cannot be removed stops the removal with its error.
  write_file(p, "x");
  fs::create_directories(p.native() + "-wal/inside");
  auto failed = remove_database_family(p);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(pending_restore_path(dir.path()), dir.path() / "state" / "pending-restore.sqlite");
}

}  // namespace
}  // namespace brellix::persistence::backup_restore
