#include "bootstrap/share_temp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kStale = "0b9f6d2c-1a4e-4c3b-9f00-000000000001";

struct Swept {
  CleanupSummary summary;
  std::string lines;
};

Swept sweep(const fs::path& temp) {
  ::testing::internal::CaptureStderr();
  Swept swept;
  swept.summary = clean_stale_share_temp(temp);
  swept.lines = ::testing::internal::GetCapturedStderr();
  return swept;
}

TEST(ShareTempTest, ARunFolderIsPrivateLockedAndKeptWhileItsServerRuns) {
  TempDir temp;
  auto folder = create_share_temp_folder(temp.path());
  ASSERT_TRUE(folder) << describe(folder.error());
  EXPECT_EQ(folder->folder().parent_path(), temp.path() / "brellix-server");
  EXPECT_EQ(folder->shares_path(), folder->folder() / "shares.sqlite");
  EXPECT_TRUE(fs::exists(folder->folder() / "brellix.lock"));
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "brellix-server").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  testing::write_file(folder->shares_path(), "live");
  const Swept swept = sweep(temp.path());
  EXPECT_EQ(swept.summary, (CleanupSummary{0, 1, 0, 0, 0}));
  EXPECT_EQ(swept.lines,
            "BRELLIX_SHARE_TEMP_STALE_CLEANUP removed=0 in_use=1 legacy_kept=0 unknown_kept=0 warning_count=0\n");
  EXPECT_TRUE(fs::exists(folder->shares_path()));
}

TEST(ShareTempTest, StaleFoldersAreRemovedAndStrangeOnesKept) {
  TempDir temp;
  const fs::path root = temp.path() / "brellix-server";
  {
    // A finished run: its lock file is no longer locked.
    auto finished = create_share_temp_folder(temp.path());
    ASSERT_TRUE(finished);
    testing::write_file(finished->shares_path(), "old");
    testing::write_file(finished->folder() / "operations.sqlite-wal", "old");
  }
  // An older layout without a lock file.
  fs::create_directory(root / kStale);
  testing::write_file(root / kStale / "shares.sqlite", "old");
  // Unknown content: the store file goes, the folder stays.
  const std::string notes = "0b9f6d2c-1a4e-4c3b-9f00-000000000002";
  fs::create_directory(root / notes);
  testing::write_file(root / notes / "shares.sqlite", "old");
  testing::write_file(root / notes / "notes.txt", "mine");
  // A lock that is a folder.
  const std::string odd = "0b9f6d2c-1a4e-4c3b-9f00-000000000003";
  fs::create_directories(root / odd / "brellix.lock");
  // Ignored: an upper-case name and a file named like a run folder.
  fs::create_directory(root / "0B9F6D2C-1A4E-4C3B-9F00-000000000004");
  testing::write_file(root / "0b9f6d2c-1a4e-4c3b-9f00-000000000005", "");

  const Swept swept = sweep(temp.path());
  EXPECT_EQ(swept.summary, (CleanupSummary{2, 0, 0, 2, 0}));
  EXPECT_NE(swept.lines.find("BRELLIX_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=" + notes + "\n"),
            std::string::npos);
  EXPECT_NE(swept.lines.find("BRELLIX_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=" + odd + "\n"),
            std::string::npos);
  EXPECT_NE(swept.lines.find(
                "BRELLIX_SHARE_TEMP_STALE_CLEANUP removed=2 in_use=0 legacy_kept=0 unknown_kept=2 warning_count=0\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root / kStale));
  EXPECT_FALSE(fs::exists(root / notes / "shares.sqlite"));
  EXPECT_TRUE(fs::exists(root / notes / "notes.txt"));
  EXPECT_TRUE(fs::exists(root / odd / "brellix.lock"));
  EXPECT_TRUE(fs::exists(root / "0B9F6D2C-1A4E-4C3B-9F00-000000000004"));
  EXPECT_TRUE(fs::exists(root / "brellix-temp.lock"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++left;
  EXPECT_EQ(left, 5u);  // the guard, the two kept, the two ignored
}

TEST(ShareTempTest, NothingToDoOrARootThatIsALink) {
  TempDir temp;
  const Swept empty = sweep(temp.path());
  EXPECT_EQ(empty.summary, CleanupSummary{});
  EXPECT_EQ(empty.lines, "");

  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), temp.path() / "brellix-server");
  const Swept linked = sweep(temp.path());
  EXPECT_EQ(linked.summary, (CleanupSummary{0, 0, 0, 0, 1}));
  EXPECT_EQ(linked.lines,
            "BRELLIX_SHARE_TEMP_STALE_CLEANUP_WARNING operation=inspect-root directory=- error=not a plain directory\n");
  auto refused = create_share_temp_folder(temp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "share temporary storage I/O failed during create-share-temp-root");
}

}  // namespace
}  // namespace brellix::bootstrap
