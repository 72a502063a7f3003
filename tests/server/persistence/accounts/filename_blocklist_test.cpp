// Filename block rules: CP932 matching on the last name component, the
// changes with their revision and table, loading, and the whole-list
// replacement under a revision.
#include "persistence/accounts/filename_blocklist.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

class FilenameBlocklist : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    list_ = empty_filename_block_list(database_);
  }
  std::uint64_t revision() { return snapshot_filename_block_rules(list_).value().revision; }
  std::string table() {
    return text_of(
        "SELECT COALESCE(group_concat(sort_order || '=' || rule_text, ','), '') FROM (SELECT * FROM "
        "filename_block_rules ORDER BY sort_order)");
  }
  FilenameBlockList list_;
};

// Whether the share step's partition puts this one name among the blocked.
bool is_blocked(const FilenameBlockList& list, std::string name) {
  auto split = partition_by_filename_rules(list, std::vector<std::string>{std::move(name)},
                                           [](const std::string& e) { return std::string_view(e); });
  return !split.second.empty();
}

TEST(FilenameRules, MatchingTable) {
  struct Case {
    std::string_view name;
    std::string_view rule;
    bool matches;
  };
  // 表 is 0x95 0x5C in CP932: its second byte is a backslash.
  const Case cases[] = {
      {"C:\\music\\abc.mp3", "abc", true},
      {"C:\\music\\abc.mp3", "music", false},
      {"C:/music/abc.mp3", "music", false},
      {"a\\\x95\x5c\\abc", "表\\a", true},  // the backslash after 表 does not split
      {"\x95\x5cx", "\\x", false},          // never tested inside a two-byte character
      {"\x95\x5cxy", "xy", true},
      {"ab", "abc", false},
      {"dir\\", "ab", false},
      {"ABC", "abc", false},
  };
  for (const auto& c : cases) {
    auto rule = cp932_rule_from_text(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(filename_contains_rule(c.name, *rule), c.matches) << c.name << " / " << c.rule;
  }
  EXPECT_FALSE(cp932_rule_from_text(" \u3000 "));
  EXPECT_FALSE(cp932_rule_from_text("😀x"));
  EXPECT_EQ(cp932_rule_from_text("  mp3 ")->text, "mp3");
}

TEST_F(FilenameBlocklist, ChangesWriteTheTableFirst) {
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(add_filename_block_rule(list_, "  spam  "), true);
  EXPECT_EQ(add_filename_block_rule(list_, "spam"), false);
  EXPECT_EQ(revision(), 2u);
  EXPECT_EQ(add_filename_block_rule(list_, "表示"), true);
  EXPECT_EQ(table(), "0=spam,1=表示");
  for (std::string_view short_rule : {"x", "表"}) {
    EXPECT_EQ(add_filename_block_rule(list_, short_rule).error().kind, FilenameBlockListErrorKind::RuleTooShort);
  }
  EXPECT_EQ(add_filename_block_rule(list_, "   ").error().kind, FilenameBlockListErrorKind::InvalidRule);

  EXPECT_TRUE(is_blocked(list_, "dir\\my spam.mp3"));
  list_.enabled->store(false);
  EXPECT_FALSE(is_blocked(list_, "dir\\my spam.mp3"));
  list_.enabled->store(true);

  std::vector<std::string> entries = {"a.mp3", "", "spammy.mp3", "b.mp3"};
  auto [allowed, blocked] =
      partition_by_filename_rules(list_, entries, [](const std::string& e) { return std::string_view(e); });
  EXPECT_EQ(allowed, (std::vector<std::string>{"a.mp3", "", "b.mp3"}));
  EXPECT_EQ(blocked, std::vector<std::string>{"spammy.mp3"});

  EXPECT_EQ(remove_filename_block_rule(list_, "nothing"), false);
  EXPECT_EQ(revision(), 3u);
  EXPECT_EQ(remove_filename_block_rule(list_, " spam"), true);
  EXPECT_EQ(table(), "0=表示");
  ASSERT_TRUE(clear_filename_block_rules(list_));
  EXPECT_EQ(revision(), 5u);
  ASSERT_TRUE(clear_filename_block_rules(list_));
  EXPECT_EQ(revision(), 5u);
  EXPECT_EQ(table(), "");
}

TEST_F(FilenameBlocklist, FailedWriteLeavesMemoryAsItWas) {
  ASSERT_TRUE(add_filename_block_rule(list_, "keep"));
  exec("DROP TABLE filename_block_rules");
  auto failed = add_filename_block_rule(list_, "more");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FilenameBlockListErrorKind::Sqlite);
  EXPECT_TRUE(describe(failed.error()).starts_with("filename block list storage failed: "));
  EXPECT_EQ(snapshot_filename_block_rules(list_).value(), (FilenameBlockSnapshot{{"keep"}, 2}));
}

TEST_F(FilenameBlocklist, ReplacementRefusedPartWayLeavesTableAndListAsTheyWere) {
  ASSERT_TRUE(replace_filename_block_rules(list_, 1, {"keep", "also"}));
  exec(
      "CREATE TRIGGER refuse_third BEFORE INSERT ON filename_block_rules WHEN NEW.sort_order = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = replace_filename_block_rules(list_, 2, {"aa", "bb", "cc", "dd"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FilenameBlockListErrorKind::Sqlite);
  EXPECT_EQ(table(), "0=keep,1=also");
  EXPECT_EQ(snapshot_filename_block_rules(list_).value(), (FilenameBlockSnapshot{{"keep", "also"}, 2}));
}

TEST_F(FilenameBlocklist, LoadSkipsRepeatsAndBadRows) {
  exec(
      "INSERT INTO filename_block_rules (sort_order, rule_text) VALUES (0, 'x'), (1, 'abc'), (2, ' abc '), (3, '  "
      "'), (4, 'def')");
  auto loaded = load_filename_block_rules(database_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(snapshot_filename_block_rules(*loaded).value(), (FilenameBlockSnapshot{{"x", "abc", "def"}, 1}));
  EXPECT_TRUE(is_blocked(*loaded, "x.mp3"));  // a stored one-character rule still blocks
}

TEST_F(FilenameBlocklist, ReplaceUnderRevision) {
  auto replaced = replace_filename_block_rules(list_, 1, {"aa", "bb", " aa"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (FilenameBlockSnapshot{{"aa", "bb"}, 2}));
  EXPECT_EQ(replace_filename_block_rules(list_, 1, {"cc"}).error().kind, FilenameBlockListErrorKind::RevisionConflict);
  EXPECT_EQ(replace_filename_block_rules(list_, 2, {"cc", "d"}).error().kind, FilenameBlockListErrorKind::RuleTooShort);
  EXPECT_EQ(table(), "0=aa,1=bb");

  try {
    auto guard = list_.state->lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(is_blocked(list_, "aa"));
  EXPECT_EQ(add_filename_block_rule(list_, "zz").error().kind, FilenameBlockListErrorKind::Lock);
  EXPECT_EQ(snapshot_filename_block_rules(list_).error().kind, FilenameBlockListErrorKind::Lock);
}

}  // namespace
}  // namespace brellix::persistence
