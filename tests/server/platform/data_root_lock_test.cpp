#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/data_root_lock.h"
#include "testkit/temp_dir.h"

namespace brellix::platform {
namespace {

using testing::TempDir;

TEST(DataRootLockTest, OneHolderAtATimeWhateverThePathSpelling) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "data");
  auto first = try_lock_data_root(dir.path() / "data");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root(), std::filesystem::canonical(dir.path() / "data"));

  auto second = try_lock_data_root(dir.path() / "data" / ".." / "data");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DataRootLockErrorKind::AlreadyLocked);
  EXPECT_EQ(describe(second.error()), "data root is already locked: " + first->root().string());

  first->release();
  EXPECT_TRUE(try_lock_data_root(dir.path() / "data"));
  // The lock file stays; only the lock counts.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / ".brellix.lock"));
}

TEST(DataRootLockTest, MissingOrReadOnlyRoots) {
  TempDir dir;
  auto missing = try_lock_data_root(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DataRootLockErrorKind::Canonicalize);
  EXPECT_TRUE(describe(missing.error()).starts_with("failed to canonicalize data root " +
                                                    (dir.path() / "missing").string() + ": "));
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir.path() / "ro");
    ::chmod((dir.path() / "ro").c_str(), 0500);
    auto read_only = try_lock_data_root(dir.path() / "ro");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().kind, DataRootLockErrorKind::OpenLockFile);
    ::chmod((dir.path() / "ro").c_str(), 0700);
  }
}

TEST(DataRootLockTest, TheWaitTakesALockReleasedMeanwhile) {
  TempDir dir;
  auto holder = try_lock_data_root(dir.path());
  ASSERT_TRUE(holder);
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  LockWaitClock clock{[&now] { return now; }, [&](std::chrono::milliseconds by) {
                        now += by;
                        if (++sleeps == 8) holder->release();  // after 2 s
                      }};
  auto taken = wait_for_data_root_lock(dir.path(), clock);
  EXPECT_TRUE(taken);
  EXPECT_EQ(sleeps, 8);
}

}  // namespace
}  // namespace brellix::platform
