#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/system.h"
#include "testkit/temp_dir.h"

namespace brellix::platform {
namespace {

using testing::TempDir;

TEST(PathsTest, AbsolutePathsAndTheProgramFolder) {
  EXPECT_TRUE(is_absolute_path("/srv/data"));
  EXPECT_FALSE(is_absolute_path("data"));
  EXPECT_FALSE(is_absolute_path(""));
  EXPECT_FALSE(is_absolute_path("C:\\data"));
  auto folder = executable_directory();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::exists(*folder / "brellix-test-platform"));
  EXPECT_EQ(executable_path().value(), *folder / "brellix-test-platform");
  EXPECT_TRUE(host_name().has_value());
}

TEST(PrivateDirectoryTest, MadePrivateAndLinksOrStrangersRefused) {
  TempDir dir;
  const auto root = dir.path() / "tmp" / "brellix-server";
  ASSERT_TRUE(prepare_private_directory(root));
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(root.c_str(), 0777);
  ASSERT_TRUE(prepare_private_directory(root));
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(root, link);
  EXPECT_FALSE(prepare_private_directory(link));
  const auto file = dir.path() / "file";
  testing::write_file(file, "x");
  EXPECT_FALSE(prepare_private_directory(file));
}

TEST(SpawnTest, AChildKeepsNothingAboveStandardError) {
  TempDir dir;
  // Opened without close-on-exec on purpose: the child must close it anyway.
  const int inherited = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GT(inherited, 2);
  const auto out = dir.path() / "stderr.txt";
  const int err = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string probe = "if [ -e /proc/self/fd/" + std::to_string(inherited) +
                            " ]; then echo open >&2; exit 3; fi; echo closed >&2";
  auto pid = spawn_child({"sh", "-c", probe}, err);
  ::close(err);
  ::close(inherited);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_file(out), "closed\n");

  auto missing = spawn_child({"brellix-no-such-program"});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace brellix::platform
