// A data root with a migrated main.sqlite for the backup, restore and route
// tests, and small helpers to put users in a database and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/backup_generations.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence::backup_restore::testing {

namespace fs = std::filesystem;

// Adds a registered, present user with the rows an account has; `id` is two
// hex digits. The result passes the schema checks of every opening.
inline void add_user(const fs::path& database, std::string_view id, std::string_view name, int level = 1) {
  auto connection = open_main_database_file(database);
  ASSERT_TRUE(connection);
  const std::string key(id);
  auto added = connection->execute_batch(
      "INSERT INTO users VALUES (x'" + key + "', '" + std::string(name) + "', lower('" + std::string(name) +
      "'), 1, 'h', 'normal', " + std::to_string(level) + ", 1, 0, 0, '');"
      "INSERT INTO user_state VALUES (x'" + key + "', 'hidden');"
      "INSERT INTO point_accounts VALUES (x'" + key + "', 0, 't');"
      "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (x'" + key + "', 0, '', '');"
      "INSERT INTO registration_presence VALUES (x'" + key + "', 1)");
  ASSERT_TRUE(added) << added.error().description();
}

inline std::int64_t user_count(const fs::path& database) {
  auto connection = Connection::open(database.native(), kOpenReadOnly);
  if (!connection) return -1;
  auto count = query_int64(*connection, "SELECT COUNT(*) FROM users");
  return count ? *count : -1;
}

using brellix::testing::read_file;
using brellix::testing::write_file;

// Runs one statement on a database; for settings rows and markers.
inline void exec_on(const fs::path& database, const std::string& sql) {
  auto connection = open_main_database_file(database);
  ASSERT_TRUE(connection);
  auto done = connection->execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().description();
}

inline std::int64_t count_on(const fs::path& database, const std::string& sql) {
  auto connection = open_main_database_file(database);
  if (!connection) return -1;
  auto count = query_int64(*connection, sql);
  return count ? *count : -1;
}

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = open_and_migrate_main_database(main_path());
    ASSERT_TRUE(migrated) << persistence_error_detail(migrated.error());
    database_ = *migrated;
    context_ = new_backup_context(database_, root());
  }

  // Empties the data root and sets it up again, for a table of cases.
  void reset_data_root() {
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    SetUp();
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path main_path() const { return root() / "main.sqlite"; }
  fs::path backups() const { return root() / "backups"; }
  fs::path state() const { return root() / "state"; }

  // A generation written now; fails the test when it cannot be written.
  BackupManifest write_generation(std::string_view kind = "manual") {
    auto manifest = write_backup_generation(context_, kind);
    EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().cause);
    return manifest.value_or(BackupManifest{});
  }

  // Rewrites a generation's manifest through `edit` (the database stays).
  template <typename Edit>
  void edit_manifest(const std::string& database_file, Edit&& edit) {
    const fs::path path = backup_manifest_path(backups(), database_file);
    auto manifest = read_backup_manifest(read_file(path));
    ASSERT_TRUE(manifest) << manifest.error();
    edit(*manifest);
    auto bytes = write_backup_manifest(*manifest);
    ASSERT_TRUE(bytes);
    write_file(path, *bytes);
  }

  ::brellix::testing::TempDir dir_;
  MainDatabase database_;
  BackupContext context_;
};

}  // namespace brellix::persistence::backup_restore::testing
