// Ban masks into keys, key normalisation, glob patterns and the matching of
// names and addresses against stored bans.
#include "persistence/accounts/ban_masks.h"

#include <gtest/gtest.h>

#include "persistence/account_name_rule.h"

namespace brellix::persistence {
namespace {

TEST(BanMasks, ParseTable) {
  struct Case {
    std::string_view mask;
    std::string_view name;
    std::string_view address;
  };
  constexpr Case kCases[] = {
      {"  Bob!10.0.*  ", "bob", "10.0.*"},
      {"10.0.0.*", "*", "10.0.0.*"},
      {"Bob", "bob", "*"},
      {"Bob!", "bob", "*"},
      {"!", "*", "*"},
      {"2001:DB8:0:0:0:0:0:1", "*", "2001:db8::1"},
      {"2001:db8::ff/32", "*", "2001:db8::/32"},
      {"2001:db8::/129", "2001:db8::/129", "*"},
      {"10.0.0.0/8", "10.0.0.0/8", "*"},
      {"x!10.0.0.0/8", "x", "10.0.0.0/8"},
      {"x!*.*.*.*", "x", "*"},
      {"*!*", "*", "*"},
      {"ΟΔΟΣ!1.2.3.4", "οδος", "1.2.3.4"},  // whole-text lower case: final sigma
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_ban_mask(c.mask), (BanMaskKeys{std::string(c.name), std::string(c.address)})) << c.mask;
  }
}

TEST(BanMasks, KeysAndGlob) {
  EXPECT_EQ(normalize_ban_key(std::nullopt, BanSide::Name), "*");
  EXPECT_EQ(normalize_ban_key("  ", BanSide::Address), "*");
  EXPECT_EQ(normalize_ban_key("*.*", BanSide::Address), "*");
  EXPECT_EQ(normalize_ban_key("*.*", BanSide::Name), "*.*");
  EXPECT_EQ(normalize_ban_key(" 2001:DB8::1 ", BanSide::Address), "2001:db8::1");
  EXPECT_EQ(ban_glob_pattern(std::nullopt), "*");
  EXPECT_EQ(ban_glob_pattern("A[1]"), "a[[]1[]]");
  EXPECT_EQ(ban_glob_pattern(" x*"), " x*");
  EXPECT_TRUE(name_is_address_like("1.2.3.4"));
  EXPECT_TRUE(name_is_address_like("1.*-?"));
  EXPECT_FALSE(name_is_address_like("1234"));
  EXPECT_FALSE(name_is_address_like(" 1.2.3.4"));  // the character test sees the untrimmed text
  EXPECT_TRUE(name_is_address_like("::1"));
}

// Plain ASCII takes a path of its own: it must lower exactly A-Z and leave
// every other byte, while text with other characters still lowers fully.
TEST(BanMasks, WholeTextLowering) {
  struct Case {
    std::string_view text;
    std::string_view lowered;
  };
  const Case cases[] = {
      {"Alice_[Z]@{x}~`^", "alice_[z]@{x}~`^"},
      {" !\"#$%&'()*+,-./0123456789:;<=>?", " !\"#$%&'()*+,-./0123456789:;<=>?"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"\xC3\x80LICE", "\xC3\xA0lice"},                 // À lowers with the rest
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"AB\xFF", "ab\xFF"},                               // not UTF-8: ASCII letters only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_whole_text(c.text), c.lowered) << c.text;
}

TEST(BanMasks, WildcardTable) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool matches;
  };
  constexpr Case kCases[] = {
      {"Alice", "al*", true}, {"alice", "*", false}, {"*", "a", false},    {"ab", "a?b", false},
      {"abc", "a*c*", true},  {"", "**", true},      {"abc", "a?c", true}, {"abcd", "a*c", false},
      {"xaab", "*a?b", true}, {"ÄBC", "äb?", true},  {"", "", true},       {"a", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wildcard_match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  }
}

TEST(BanMasks, AddressTable) {
  struct Case {
    std::string_view address;
    std::string_view ban;
    bool matches;
  };
  constexpr Case kCases[] = {
      {"10.0.0.5", "10.0.0.1-10.0.0.9", true},
      {"10.0.0.10", "10.0.0.1-10.0.0.9", false},
      {"10.0.0.9", "10.0.0.1-10.0.0.9", true},
      {"10.0.0.5", "10.0.0.*", true},
      {"2001:db8::5", "2001:db8::/64", true},
      {"2001:db9::5", "2001:db8::/64", false},
      {"2001:db8::5", "2001:db8::5", true},
      {"2001:DB8::5", "2001:db8::5", true},
      {"10.0.0.5", "2001:db8::/64", false},
      {" 2001:db8::5", "2001:db8::/64", false},
      {"10.0.0.5", "10.0.0.0/8", false},
      {"10.0.0.05", "10.0.0.1-10.0.0.9", false},  // not strict dotted quad: wildcard compare
      {"a-b", "a-b", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ban_address_matches(c.address, c.ban), c.matches) << c.address << " vs " << c.ban;
  }
}

}  // namespace
}  // namespace brellix::persistence
