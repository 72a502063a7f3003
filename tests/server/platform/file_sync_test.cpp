#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/file_sync.h"
#include "testkit/temp_dir.h"

namespace brellix::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileSync, SyncsFilesAndFoldersAndReportsWhatCannotBeOpened) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.sqlite";
  testing::write_file(file, "bytes");
  EXPECT_FALSE(sync_path(file));
  EXPECT_FALSE(sync_path(dir.path()));
  EXPECT_EQ(sync_path(dir.path() / "missing"), std::make_error_code(std::errc::no_such_file_or_directory));

  EXPECT_EQ(containing_folder(file), dir.path());
  EXPECT_EQ(containing_folder("a.sqlite"), fs::path("."));
}

}  // namespace
}  // namespace brellix::platform
