// A fresh, fully migrated main.sqlite in a temporary data root, for the
// channel store and policy tests.
#pragma once

#include <gtest/gtest.h>

#include "channels/channel_store.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::channels::testing {

class ChannelDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = persistence::make_main_database(root_.path() / "main.sqlite");
    auto connection = persistence::open_main_database_file(database_.path, persistence::MissingDatabase::Create);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(persistence::run_main_migrations(*connection));
    store_ = RegisteredChannelStore{database_, false};
  }

  // Runs a statement on its own connection (setting up stored rows by hand).
  void execute(std::string_view sql) {
    auto connection = persistence::open_main_database(database_);
    ASSERT_TRUE(connection);
    auto done = connection->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().description();
  }

  brellix::testing::TempDir root_;
  persistence::MainDatabase database_;
  RegisteredChannelStore store_;
};

}  // namespace brellix::channels::testing
