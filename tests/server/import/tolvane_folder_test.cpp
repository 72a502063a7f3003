#include "import/tolvane_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"
#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using K = ImportIssueKind;

TEST(TolvaneFolderHandle, RefusesPathsThatAreNotPlainFolders) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  struct Case {
    std::string path;
    ImportIssueKind expected;
  };
  const Case cases[] = {
      {"relative/path", K::InvalidFolderPath},
      {"", K::InvalidFolderPath},
      {(dir.path() / "real" / ".." / "real").string(), K::InvalidFolderPath},
      {(dir.path() / "link").string(), K::InvalidFolderPath},
      {(dir.path() / "missing").string(), K::FolderNotFound},
      {(dir.path() / "file").string(), K::NotAFolder},
  };
  for (const auto& c : cases) {
    const auto opened = FolderHandle::open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().kind, c.expected) << c.path;
  }
  EXPECT_TRUE(FolderHandle::open((dir.path() / "real").string() + "/"));
}

TEST(TolvaneFolderHandle, ListsDataFilesIgnoringCaseAndRefusesAmbiguousNames) {
  TempDir dir;
  write_file(dir.path() / "USERS", "u");
  write_file(dir.path() / "Config", "cc");
  write_file(dir.path() / "chmotd.MyRoom", "m");
  write_file(dir.path() / "notes.txt", "n");
  write_file(dir.path() / "chmotd.", "too short");
  fs::create_directory(dir.path() / "servers");
  fs::create_symlink("/etc/passwd", dir.path() / "bans");
  auto folder = FolderHandle::open(dir.path().string());
  ASSERT_TRUE(folder);
  const auto listing = folder->list();
  ASSERT_TRUE(listing);
  const FolderListing expected{{"chmotd.MyRoom", {"chmotd.MyRoom", 1, true}},
                               {"config", {"Config", 2, true}},
                               {"users", {"USERS", 1, true}}};
  EXPECT_EQ(*listing, expected);

  write_file(dir.path() / "users", "second");
  const auto ambiguous = folder->list();
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, K::AmbiguousFile);
  EXPECT_EQ(import_issue_json_text(ambiguous.error()), R"({"error":"ambiguous-file","file":"users"})");
}

TEST(TolvaneFolderHandle, ReadsOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  write_file(dir.path() / "exact", std::string(kImportFileLimit, 'a'));
  write_file(dir.path() / "over", std::string(kImportFileLimit + 1, 'a'));
  fs::create_symlink("/etc/hostname", dir.path() / "users");
  ASSERT_EQ(::mkfifo((dir.path() / "bans").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "config");
  auto folder = FolderHandle::open(dir.path().string());
  ASSERT_TRUE(folder);
  const auto exact = folder->read("exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kImportFileLimit);
  struct Case {
    std::string_view name;
    FolderReadProblem expected;
  };
  const Case cases[] = {
      {"over", FolderReadProblem::TooLarge},          {"users", FolderReadProblem::UnexpectedFile},
      {"bans", FolderReadProblem::UnexpectedFile},    {"config", FolderReadProblem::UnexpectedFile},
      {"missing", FolderReadProblem::NotFound},       {"../exact", FolderReadProblem::UnexpectedFile},
  };
  for (const auto& c : cases) {
    const auto read = folder->read(c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().problem, c.expected) << c.name;
  }
}

TEST(TolvaneFolderHandle, ReadsTheFilesOfASelection) {
  TempDir dir;
  testing::TolvaneFolderBuilder()
      .lines("bans", {"a b c 1 r"})
      .lines("channels", {"#a t 0 1 0 0 1 \"\" \"\" \"\""})
      .lines("chmotd.#a", {"hello"})
      .lines("chmotd.#b", {"other"})
      .lines("motd", {"welcome"})
      .write(dir.path());
  auto folder = FolderHandle::open(dir.path().string());
  ASSERT_TRUE(folder);
  const auto listing = folder->list();
  ASSERT_TRUE(listing);
  const auto names = [](const FolderSnapshot& snapshot) {
    std::vector<std::string> keys;
    for (const auto& [name, bytes] : snapshot) keys.push_back(name);
    return keys;
  };
  const auto users_and_bans = read_selected_import_files(*folder, *listing, {1, 2}, std::nullopt);
  ASSERT_TRUE(users_and_bans);
  EXPECT_EQ(names(*users_and_bans), (std::vector<std::string>{"bans", "users"}));
  const std::set<std::string, std::less<>> only_a{"#a"};
  const auto channels = read_selected_import_files(*folder, *listing, {0, 3}, only_a);
  ASSERT_TRUE(channels);
  EXPECT_EQ(names(*channels), (std::vector<std::string>{"channels", "chmotd.#a", "config", "motd"}));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TolvaneFolderHandle, ASnapshotHoldsAtMostItsLimitOfChannelMotdFiles) {
  TempDir dir;
  write_file(dir.path() / "channels", "");
  for (std::size_t i = 0; i <= kSnapshotMotdFileLimit; ++i) write_file(dir.path() / ("chmotd.#" + std::to_string(i)), "m");
  auto folder = FolderHandle::open(dir.path().string());
  ASSERT_TRUE(folder);
  const auto listing = folder->list();
  ASSERT_TRUE(listing);
  const auto all = read_selected_import_files(*folder, *listing, {3}, std::nullopt);
  ASSERT_FALSE(all);
  EXPECT_EQ(import_issue_json_text(all.error()), R"({"error":"file-too-large"})");
  const std::set<std::string, std::less<>> one{"#7"};
  const auto narrowed = read_selected_import_files(*folder, *listing, {3}, one);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->size(), 2u);
}

TEST(ImportIssueJson, WritesEachCaseWithItsMembersInByteOrder) {
  struct Case {
    ImportIssue issue;
    std::string_view json;
  };
  TolvaneChannelsError mixed{"channels", ChannelsProblem::MixedLayout, 4, 12, 2, 13};
  TolvaneChannelsError limit{"channels", ChannelsProblem::InvalidValue, 3};
  limit.field = ChannelField::MemberLimit;
  ImportIssue mixed_issue = ImportIssue::of(K::Channels);
  mixed_issue.channels = mixed;
  ImportIssue limit_issue = ImportIssue::of(K::Channels);
  limit_issue.channels = limit;
  ImportIssue rejected = ImportIssue::of(K::ChannelRejected);
  rejected.line = 9;
  const Case cases[] = {
      {ImportIssue::of(K::MissingFile, "users"), R"({"error":"missing-file","file":"users"})"},
      {ImportIssue::of(K::NoFolder), R"({"error":"no-folder"})"},
      {ImportIssue::of(K::UnknownChannel, "#x"), R"({"channel":"#x","error":"unknown-channel"})"},
      {rejected, R"({"error":"channel-rejected","line":9})"},
      {mixed_issue,
       R"({"error":"channels","expected":13,"field":null,"file":"channels","firstLine":2,"found":12,"line":4,"reason":"mixed-layout"})"},
      {limit_issue, R"({"error":"channels","field":"member-limit","file":"channels","line":3,"reason":"invalid-value"})"},
      {ImportIssue::wrap(ImportError{ImportErrorKind::StagedCopyDisappeared}),
       R"({"causes":[],"error":"swap-not-applied","message":"the staged import copy disappeared before it replaced main.sqlite","stage":"import-tolvane"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_issue_json_text(c.issue), c.json);
}

}  // namespace
}  // namespace brellix::import
