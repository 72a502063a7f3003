#include "import/tolvane_users.h"

#include <gtest/gtest.h>

#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using testing::tolvane_text;
using R = UsersLineReason;

std::string users(const std::vector<std::string_view>& lines) { return tolvane_text(lines); }

TEST(TolvaneUsersFile, FatalProblemsStopTheReading) {
  struct Case {
    std::string bytes;
    TolvaneUsersError expected;
  };
  const std::string line12 = "alice abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0 0";
  const std::string line11 = "bob abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0";
  const Case cases[] = {
      {users({line12}), {UsersFileProblem::MissingVersionHeader}},
      {users({"#version 3", line12}), {UsersFileProblem::MissingVersionHeader}},
      {users({"# version 30"}), {UsersFileProblem::UnverifiedVersion}},
      {users({"# version 2"}), {UsersFileProblem::UnverifiedVersion}},
      {users({"# version 3 "}), {UsersFileProblem::UnverifiedVersion}},
      {users({"# version 3", "   "}), {UsersFileProblem::UnknownLayout, 2, 0}},
      {users({"# version 3", "a b c"}), {UsersFileProblem::UnknownLayout, 2, 3}},
      {users({"# version 3", line12, line11}), {UsersFileProblem::MixedLayout, 3, 11, 2, 12}},
  };
  for (const auto& c : cases) {
    const auto read = read_users_file(c.bytes);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
  }
  EXPECT_EQ(describe(TolvaneUsersError{UsersFileProblem::MixedLayout, 3, 11, 2, 12}),
            "Tolvane users line 3 has 11 fields but line 2 has 12");
  EXPECT_EQ(describe(TolvaneUsersError{UsersFileProblem::UnknownLayout, 2, 3}),
            "Tolvane users line 2 has 3 fields, which is neither the Tolvane nor the SlavaNap layout");
}

TEST(TolvaneUsersFile, ReadsRecordsAndNotesLinesLeftOut) {
  const auto bytes = users({
      "carol abcdefghijklmnop 0 0 0 1.2.3.4 0 0 0 0 0 0",   // 1: before the header
      "# VERSION 3",                                         // 2
      "x",                                                   // 3: one byte, skipped silently
      "alice abcdefghijklmnop +2 5 6 10.0.0.9 1700 7 -40 0 0 0",  // 4
      "bob abcdefghijklmnop 5 0 0 1.2.3.4 0 0 0 0 0 0",      // 5: console level
      "dave abcdefghijklmnop 6 0 0 1.2.3.4 0 0 0 0 0 0",     // 6: invalid level
      "erin abcdefghijklmnop -0 0 0 1.2.3.4 0 0 0 0 0 0",    // 7: minus zero
      "fred abcdefghijklmnop 1 0 0 01.2.3.4 0 0 0 0 0 0",    // 8: leading zero
      "gail abcdefghijklmnop 1 0 0 1.2.3.4 0 4294967296 0 0 0 0",  // 9: state bits
      "ALICE abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0 0",    // 10: duplicate of 4
      "hank abcdefghijklmn 1 0 0 1.2.3.4 0 0 0 0 0 0",       // 11: 14 letters, no credential
      "ivan abcdefghijklmnopq 1 0 0 1.2.3.4 0 0 0 0 0 0",    // 12: contains q
      "Hank 0 0 x 0 1.2.3.4 0 0 0 0 0 0",                    // 13: bad downloads, does not claim
      "jill abcdefghijklmnop 1 0 0 1.2.3.4 0 0 1x 0 0 0",    // 14: bad points
  });
  const auto read = read_users_file(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->layout, TolvaneLayout::Tolvane);
  const std::vector<UsersLineNote> notes{
      {R::BeforeVersionHeader, 1}, {R::ConsoleLevel, 5},   {R::InvalidLevel, 6},
      {R::InvalidNumber, 7, "level"}, {R::InvalidIpAddress, 8}, {R::InvalidNumber, 9, "state_bits"},
      {R::DuplicateName, 10, {}, 4},  {R::UnusablePassword, 11}, {R::UnusablePassword, 12},
      {R::InvalidNumber, 13, "downloads"}, {R::InvalidNumber, 14, "points"},
  };
  EXPECT_EQ(read->notes, notes);
  ASSERT_EQ(read->records.size(), 3u);
  const auto& alice = read->records[0];
  EXPECT_EQ(alice.name, "alice");
  EXPECT_EQ(alice.credential, "abcdefghijklmnop");
  EXPECT_EQ(alice.level, 2);
  EXPECT_EQ(alice.downloads, 5);
  EXPECT_EQ(alice.uploads, 6);
  EXPECT_EQ(alice.last_address, (std::array<std::uint8_t, 4>{10, 0, 0, 9}));
  EXPECT_EQ(alice.last_seen, 1700);
  EXPECT_EQ(alice.state_bits, 7u);
  EXPECT_EQ(alice.points, -40);
  EXPECT_EQ(alice.line, 4u);
  EXPECT_FALSE(read->records[1].credential);
  EXPECT_EQ(read->records[1].name, "hank");
}

TEST(TolvaneUsersFile, DuplicateKeysFoldNonAsciiCapitalsAndFirstGoodLineWins) {
  const auto bytes = users({
      "# version 3",
      "Ωmega abcdefghijklmnop x 0 0 1.2.3.4 0 0 0 0 0 0",  // left out: does not claim the name
      "ωmega abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0 0",
      "ΩMEGA abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0 0",
  });
  const auto read = read_users_file(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(read->records[0].line, 3u);
  EXPECT_EQ(read->notes.back(), (UsersLineNote{R::DuplicateName, 4, {}, 3}));
}

TEST(TolvaneUsersFile, SlavaNapLayoutHasNoPointsAndAnEmptyFileNoLayout) {
  const auto slava = read_users_file(users({"# version 3", "bob abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0"}));
  ASSERT_TRUE(slava);
  EXPECT_EQ(slava->layout, TolvaneLayout::SlavaNap);
  ASSERT_EQ(slava->records.size(), 1u);
  EXPECT_FALSE(slava->records[0].points);
  const auto empty = read_users_file(users({"# version 3"}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->layout);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_TRUE(empty->notes.empty());
  // An undecodable name and a bare line-feed ending (lenient lines).
  const auto lenient = read_users_file("# version 3\n\x81 abcdefghijklmnop 1 0 0 1.2.3.4 0 0 0 0 0\n");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->notes, (std::vector<UsersLineNote>{{R::Undecodable, 2}}));
}

TEST(TolvaneUsersFile, LineNameReadsTheFirstField) {
  const auto bytes = users({"# version 3", "\"\xE5\xA4\xAA\xE9\x83\x8E\" abc 1"});
  const auto names = users_line_names(bytes, {2, 3});
  EXPECT_EQ(names.at(2), "\xE5\xA4\xAA\xE9\x83\x8E");
  EXPECT_FALSE(names.at(3));  // past the last line
  EXPECT_FALSE(users_line_names(users({"# version 3", "\"\" x"}), {2}).at(2));
}

TEST(TolvaneUsersFile, PasswordReissueLinesFollowTheSelection) {
  const auto user = [](bool credential, std::uint64_t line) {
    TolvaneUserRecord record;
    if (credential) record.credential = "abcdefghijklmnop";
    record.line = line;
    return record;
  };
  const std::vector<TolvaneUserRecord> records{user(true, 3), user(false, 7), user(false, 9), user(true, 12)};
  EXPECT_EQ(password_reissue_lines({2, 0, 1}, records), (std::vector<std::uint64_t>{9, 7}));
  EXPECT_TRUE(password_reissue_lines({}, records).empty());
  EXPECT_TRUE(password_reissue_lines({0, 3}, records).empty());
}

}  // namespace
}  // namespace brellix::import
