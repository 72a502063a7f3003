#include "bootstrap/data_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

using testing::TempDir;

// A wait that costs no real time: each sleep moves the fake clock.
struct FakeWait {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  platform::LockWaitClock clock() {
    return {[this] { return now; }, [this](std::chrono::milliseconds by) {
              now += by;
              ++sleeps;
            }};
  }
};

TEST(DataRootTest, CreatesTheLastFolderAndItsLayout) {
  TempDir dir;
  const auto root = dir.path() / "data";
  auto held = acquire_data_root_lock(root);
  ASSERT_TRUE(held) << held.error().source;
  for (const char* name : {"backups", "logs", "state"}) EXPECT_TRUE(std::filesystem::is_directory(root / name));
  EXPECT_TRUE(std::filesystem::exists(root / ".brellix.lock"));
  EXPECT_FALSE(data_root_is_initialized(root));
}

TEST(DataRootTest, RefusedRootsNameTheirStage) {
  TempDir dir;
  struct Case {
    std::filesystem::path root;
    std::string_view stage;
    std::string_view source;
  };
  const Case cases[] = {
      {"relative/data", "validate-data-root", "data root must be absolute"},
      {dir.path() / "missing" / "data", "create-data-root", ""},
  };
  for (const auto& item : cases) {
    auto held = acquire_data_root_lock(item.root);
    ASSERT_FALSE(held) << item.root;
    EXPECT_EQ(held.error().stage, item.stage);
    if (!item.source.empty()) {
      EXPECT_EQ(held.error().source, item.source);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(DataRootTest, ASidecarWithoutItsDatabaseIsRefused) {
  TempDir dir;
  testing::write_file(dir.path() / "main.sqlite-wal", "left over");
  auto held = acquire_data_root_lock(dir.path());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().source, "main.sqlite sidecar exists without main.sqlite");
  EXPECT_EQ(held.error().recovery, "move the leftover file aside; its main.sqlite is not in this data root");
}

TEST(DataRootTest, ASecondHolderWaitsFiveSecondsThenFails) {
  TempDir dir;
  auto first = acquire_data_root_lock(dir.path());
  ASSERT_TRUE(first);
  FakeWait wait;
  auto second = acquire_data_root_lock(dir.path(), wait.clock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().stage, "acquire-data-root-lock");
  EXPECT_EQ(second.error().recovery, "close the other Brellix process or correct data-root permissions");
  EXPECT_EQ(wait.sleeps, 20);  // 21 tries, 250 ms apart
}

TEST(DataRootTest, AnExistingRootMustBeInitializedAndFree) {
  TempDir dir;
  auto uninitialized = open_existing_data_root(dir.path());
  ASSERT_FALSE(uninitialized);
  EXPECT_EQ(uninitialized.error().stage, "validate-data-root");
  EXPECT_EQ(uninitialized.error().source, "data root is not initialized");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".brellix.lock"));

  testing::write_file(dir.path() / "main.sqlite", "");
  auto first = open_existing_data_root(dir.path());
  ASSERT_TRUE(first);
  auto second = open_existing_data_root(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().stage, "acquire-data-root-lock");
  EXPECT_EQ(second.error().recovery, "stop the Brellix server that uses this data root first");
  first->lock.release();
  EXPECT_TRUE(open_existing_data_root(dir.path()));
}

}  // namespace
}  // namespace brellix::bootstrap
