#include "import/tolvane_inventory.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"

namespace brellix::import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> paths(const Inventory& inventory) {
  std::vector<std::string> out;
  for (const auto& entry : inventory.entries) {
    std::string path;
    for (const auto& part : entry.path) path += (path.empty() ? "" : "/") + part;
    out.push_back(path);
  }
  return out;
}

const InventoryEntry& entry_named(const Inventory& inventory, std::string_view name) {
  for (const auto& entry : inventory.entries) {
    if (entry.path.back() == name) return entry;
  }
  throw std::runtime_error("no entry");
}

TEST(TolvaneInventory, RootFailuresAreTheirTwoKinds) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(walk_inventory((dir.path() / "missing").string()).error(), InventoryFailure::SelectedRootUnreadable);
  EXPECT_EQ(walk_inventory((dir.path() / "file").string()).error(), InventoryFailure::SelectedRootNotDirectory);
  const auto empty = walk_inventory(dir.path().string() + "/.");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->entries.size(), 1u);
}

TEST(TolvaneInventory, ListsSortsDigestsAndFlagsEntries) {
  TempDir outside;
  write_file(outside.path() / "secret", "s");
  TempDir dir;
  const auto root = dir.path() / "root";
  fs::create_directories(root / "a");
  write_file(root / "a" / "b", "abc");
  write_file(root / "a.txt", "");
  fs::create_symlink(outside.path() / "secret", root / "out");
  fs::create_directory_symlink(root / "a", root / "in");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_directories(root / "locked" / "hidden");
  fs::permissions(root / "locked", fs::perms::none);
  const auto inventory = walk_inventory(root.string());
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(inventory);
  // Permissions do not hold for root, who lists the locked folder too.
  std::vector<std::string> expected{"a", "a/b", "a.txt", "in", "locked", "out", "pipe"};
  if (::geteuid() == 0) expected.insert(expected.begin() + 5, "locked/hidden");
  EXPECT_EQ(paths(*inventory), expected);
  const auto& b = entry_named(*inventory, "b");
  EXPECT_EQ(b.type, InventoryType::RegularFile);
  EXPECT_EQ(b.size, 3u);
  EXPECT_EQ(b.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto& out = entry_named(*inventory, "out");
  EXPECT_TRUE(out.symlink);
  EXPECT_TRUE(out.escape);
  EXPECT_FALSE(out.unreadable);
  EXPECT_FALSE(out.sha256);
  const auto& in = entry_named(*inventory, "in");
  EXPECT_TRUE(in.symlink);
  EXPECT_FALSE(in.escape);
  EXPECT_TRUE(entry_named(*inventory, "pipe").unreadable);
  if (::geteuid() != 0) {
    EXPECT_TRUE(entry_named(*inventory, "locked").unreadable);
  }
}

// The walk in a forked child whose descriptor limit is `limit`; the child
// writes the rendered inventory to `out`. Returns the child's exit status.
int walk_under_limit(const fs::path& root, const fs::path& out, rlim_t limit) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit low{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(3);
    const auto inventory = walk_inventory(root.string());
    if (!inventory) ::_exit(4);
    write_file(out, render_inventory(*inventory));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TolvaneInventory, ManyFoldersAreAllReadUnderALowDescriptorLimit) {
  TempDir dir;
  const auto root = dir.path() / "root";
  // A wide level (thousands of folders pending at once) and a deep chain
  // with a sibling folder and a file at every level (folders on the path
  // let go and opened again).
  for (int i = 0; i < 1500; ++i) fs::create_directories(root / "wide" / ("f" + std::to_string(i)));
  auto deep = root / "deep";
  for (int level = 0; level < 120; ++level) {
    deep /= "d" + std::to_string(level);
    fs::create_directories(deep / "side");
    write_file(deep / "file", std::to_string(level));
  }
  const auto unlimited = walk_inventory(root.string());
  ASSERT_TRUE(unlimited);
  const auto expected = render_inventory(*unlimited);
  ASSERT_EQ(expected.find("unreadable=true"), std::string::npos);
  ASSERT_EQ(unlimited->entries.size(), 1u + 1500u + 1u + 120u * 3u);
  EXPECT_EQ(walk_under_limit(root, dir.path() / "limited.txt", 64), 0);
  const std::string limited = testing::read_file(dir.path() / "limited.txt");
  std::size_t unreadable = 0;
  for (auto at = limited.find("unreadable=true"); at != std::string::npos; at = limited.find("unreadable=true", at + 1)) {
    ++unreadable;
  }
  EXPECT_EQ(unreadable, 0u);
  EXPECT_TRUE(limited == expected) << "the inventory under the limit differs from the one without it";
}

TEST(TolvaneInventory, RendersQuotedPathsAndOptionalValues) {
  EXPECT_EQ(quoted_form("a\"b\\c\td\x01\xE2\x80\xA8"), R"("a\"b\\c\td\u{1}\u{2028}")");
  EXPECT_EQ(quoted_form("bad\xFF"), R"("bad\u{fffd}")");
  EXPECT_EQ(intervals_since_1601(0, 0), 116444736000000000u);
  Inventory inventory{"/r", {}};
  InventoryEntry entry;
  entry.path = {"a", "b"};
  entry.type = InventoryType::RegularFile;
  entry.size = 3;
  entry.modified = 5;
  entry.sha256 = "ab";
  inventory.entries.push_back(entry);
  InventoryEntry unknown;
  unknown.path = {"c"};
  unknown.unreadable = true;
  inventory.entries.push_back(unknown);
  EXPECT_EQ(render_inventory(inventory),
            "root=\"/r\"\n"
            "path=\"a/b\"\ttype=Some(RegularFile)\tsize=Some(3)\tmodified=Some(SystemTime { intervals: 5 })\t"
            "sha256=Some(\"ab\")\tsymlink=false\tescape=false\tunreadable=false\tsuspected_secret_by_filename=false\n"
            "path=\"c\"\ttype=None\tsize=None\tmodified=None\tsha256=None\tsymlink=false\tescape=false\t"
            "unreadable=true\tsuspected_secret_by_filename=false\n");
}

}  // namespace
}  // namespace brellix::import
