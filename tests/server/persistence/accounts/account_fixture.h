// A migrated main.sqlite in a fresh folder, with helpers that register
// accounts through the store and read single values back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "persistence/accounts/registration.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "persistence/row_readers.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence::testing {

inline std::array<std::uint8_t, 16> account_id(std::uint8_t last) {
  std::array<std::uint8_t, 16> id{};
  id[0] = 0x42;
  id[15] = last;
  return id;
}

inline Blob blob_of(const std::array<std::uint8_t, 16>& id) { return Blob(id.begin(), id.end()); }

class AccountDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database) << persistence_error_detail(database.error());
    database_ = std::move(*database);
  }

  Connection connect() {
    auto connection = open_main_database(database_);
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }

  std::int64_t int_of(std::string_view sql) {
    auto c = connect();
    auto value = query_int64(c, sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-99);
  }

  std::string text_of(std::string_view sql) {
    auto c = connect();
    auto value = query_optional_text(c, sql);
    EXPECT_TRUE(value) << sql;
    return value ? value->value_or("<null>") : "<error>";
  }

  void exec(std::string_view sql) {
    auto c = connect();
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().description();
  }

  static AccountRegistration request(std::string_view name, std::string_view password, std::uint8_t id) {
    AccountRegistration r;
    r.level = 1;
    r.username = name;
    r.password = password;
    r.created_by = "test";
    r.last_set_by = "test";
    r.new_id = account_id(id);
    return r;
  }

  Blob register_user(std::string_view name, std::string_view password, std::uint8_t id, bool encoded = false) {
    auto r = request(name, password, id);
    r.encoded = encoded;
    auto written = register_account(database_, r);
    EXPECT_TRUE(written) << name << ": " << (written ? "" : describe(written.error()));
    return written.value_or(Blob{});
  }

  ::brellix::testing::TempDir dir_;
  MainDatabase database_;
};

}  // namespace brellix::persistence::testing
