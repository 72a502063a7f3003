#include "import/tolvane_bans.h"

#include <gtest/gtest.h>

#include "testkit/tolvane_folder.h"

using namespace std::string_literals;

namespace brellix::import {
namespace {

using testing::tolvane_text;
constexpr std::int64_t kNow = 1'700'000'000;

TEST(TolvaneBansFile, ProblemsStopTheReadingWithTheirLineAndText) {
  struct Case {
    std::string bytes;
    TolvaneBansError expected;
    std::string_view text;
  };
  using P = BansProblem;
  using F = BansNumberField;
  const Case cases[] = {
      {tolvane_text({"a b c d"}), {P::FieldCount, 1, 4}, "has 4 fields (5 to 9 are read)"},
      {tolvane_text({"a b c 1 2 r 3 u 4 x"}), {P::FieldCount, 1, 10}, "has 10 fields (5 to 9 are read)"},
      {tolvane_text({"a b c +1 r"}), {P::InvalidNumber, 1, 0, F::BannedAt}, "has a banned-at that is not a number"},
      {tolvane_text({"a b c 1 \"\" r"}), {P::InvalidNumber, 1, 0, F::ExpiresAt}, "has a expires-at that is not a number"},
      {tolvane_text({"a b c 1 0 r x"}), {P::InvalidNumber, 1, 0, F::LastAttempt}, "has a last-attempt that is not a number"},
      {tolvane_text({"a b c 1 0 r 1 u x"}), {P::InvalidNumber, 1, 0, F::Tries}, "has a tries that is not a number"},
      {tolvane_text({"\"\" *.*.*.* c 1 r"}), {P::EveryoneBanned, 1}, "bans every name and every address"},
      {tolvane_text({"a b c 253402300800 r"}), {P::Unstorable, 1}, "has a time that cannot be stored"},
      {"ok b c 1 r\r\nok2 b c 1 r\r\nx\0y\r\n"s, {P::Nul, 3}, "has a NUL character"},
      {"a b c 1 r\n", {P::BareLineFeed, 1}, "has a line feed without a carriage return"},
      {"\x81 b c 1 r\r\n", {P::NotCp932, 1}, "is not valid CP932"},
  };
  for (const auto& c : cases) {
    const auto read = read_bans_file(c.bytes, kNow);
    ASSERT_FALSE(read) << c.bytes;
    EXPECT_EQ(read.error(), c.expected) << c.bytes;
    EXPECT_EQ(describe_problem(read.error()), c.text);
  }
}

TEST(TolvaneBansFile, ReadsEveryFormWithDefaultsAndNormalisedPatterns) {
  const auto read = read_bans_file(tolvane_text({
                                       "  # a comment",
                                       "",
                                       "Alice 10.0.0.1 op 100 \"bad words\"",
                                       "* Host.Example \"\" 100 1700000100 \"\"",
                                       "bob \"\" op 100 0 r 150 via 3",
                                       "carol *.* op 100 0 r 150 via",
                                   }),
                                   kNow);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->bans.size(), 4u);
  const auto& five = read->bans[0];
  EXPECT_EQ(five.username, "alice");
  EXPECT_EQ(five.ip_address, "10.0.0.1");
  EXPECT_EQ(five.reason, "bad words");
  EXPECT_EQ(five.expires_at, 0);
  EXPECT_EQ(five.last_attempt, 100);
  EXPECT_EQ(five.tries, 0);
  EXPECT_FALSE(five.using_value);
  EXPECT_EQ(five.line, 3u);
  const auto& six = read->bans[1];
  EXPECT_EQ(six.ip_address, "host.example");
  EXPECT_EQ(six.admin, "?");
  EXPECT_EQ(six.reason, "n/a");
  EXPECT_EQ(six.expires_at, 1700000100);
  EXPECT_EQ(read->bans[2].ip_address, "*");
  EXPECT_EQ(read->bans[2].tries, 3);
  EXPECT_EQ(read->bans[2].using_value, "via");
  EXPECT_EQ(read->bans[3].ip_address, "*");
}

TEST(TolvaneBansFile, DropsExpiredAndRepeatedBansByLine) {
  const auto read = read_bans_file(tolvane_text({
                                       "a 1.2.3.4 op 100 1699999999 r",  // 1: expired
                                       "A 1.2.3.4 op 100 1700000000 r",  // 2: expires now, kept
                                       "a 1.2.3.4 op 100 0 r",           // 3: repeats 2
                                       "b *.*.* op 100 0 r",             // 4
                                       "B * op 100 r",                   // 5: repeats 4
                                   }),
                                   kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->expired_lines, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(read->duplicate_lines, (std::vector<std::uint64_t>{3, 5}));
  ASSERT_EQ(read->bans.size(), 2u);
  EXPECT_EQ(read->bans[0].line, 2u);
  const auto empty = read_bans_file(tolvane_text({"# only a comment"}), kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bans.empty());
  EXPECT_TRUE(read_bans_file("", kNow)->expired_lines.empty());
}

}  // namespace
}  // namespace brellix::import
