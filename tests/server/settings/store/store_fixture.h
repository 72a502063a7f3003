// A migrated main database in a fresh temporary data root, with helpers
// that read and write settings rows directly, for the settings store tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "settings/store/sql_helpers.h"
#include "testkit/temp_dir.h"

namespace brellix::settings::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database) << persistence::describe(database.error());
    database_ = std::move(*database);
  }

  persistence::Connection connect() {
    auto connection = persistence::open_main_database(database_);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  void exec(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto connection = connect();
    auto changed = execute_bound(connection, sql, values);
    ASSERT_TRUE(changed) << sql << ": " << persistence::persistence_error_detail(changed.error());
  }

  std::optional<std::string> text(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto connection = connect();
    auto statement = prepare_bound(connection, sql, values);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto value = statement->column_text(0);
    if (!value) return std::nullopt;
    return *value;
  }

  std::int64_t number(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto connection = connect();
    auto statement = prepare_bound(connection, sql, values);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return -1;
    auto row = statement->step();
    if (!row || !*row) return -1;
    return statement->column_int64(0).value_or(-1);
  }

  std::optional<std::string> section_json(std::string_view section) {
    return text("SELECT json_value FROM app_settings WHERE section = ?1", {section});
  }
  std::int64_t section_revision(std::string_view section) {
    return number("SELECT revision FROM app_settings WHERE section = ?1", {section});
  }

  // A present registered account with this name and key.
  void add_user(std::string_view name, std::string_view key, bool present = true) {
    const std::string id = "id-" + std::string(key);
    exec("INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, "
         "level, enabled, created_at, updated_at, created_by) VALUES (CAST(?1 AS BLOB), ?2, ?3, 1, 'x', 'normal', "
         "1, 1, 0, 0, 'test')",
         {std::string_view(id), name, key});
    exec("INSERT INTO registration_presence (user_id, present) VALUES (CAST(?1 AS BLOB), ?2)",
         {std::string_view(id), std::int64_t{present ? 1 : 0}});
  }

  brellix::testing::TempDir dir_;
  persistence::MainDatabase database_;
};

}  // namespace brellix::settings::testing
