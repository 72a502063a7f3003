// Account name validation in both modes, the user name key and the peer
// address part of a ban mask.
#include "persistence/accounts/account_names.h"

#include <gtest/gtest.h>

namespace brellix::persistence {
namespace {

TEST(AccountNames, ValidationTable) {
  struct Case {
    std::string name;
    bool wide;
    bool accepted;
  };
  const std::string fifty(50, 'a');
  std::string seventeen_kanji;
  for (int i = 0; i < 17; ++i) seventeen_kanji += "漢";  // 51 bytes
  const Case cases[] = {
      {fifty, false, true},
      {fifty + "a", false, false},
      {"", false, false},
      {"", true, false},
      {seventeen_kanji, true, false},
      {"Az09$-@[]^_{}", false, true},
      {"a b", false, false},
      {"a.b", false, false},
      {"a\\b", false, false},
      {"a|b", false, false},
      {"a`b", false, false},
      {"a~b", false, false},
      {"名前", false, false},
      {"a b", true, false},
      {"a!b", true, false},
      {"a\x01"
       "b",
       true, false},
      {"a\x7f"
       "b",
       true, false},
      {"a\u3000b", true, false},
      {"x{\\rtf1", true, false},
      {"x{\\RtF1", true, false},
      {"10.0.0.1", true, false},
      {"::1", true, false},
      {"2001:db8::/32", true, false},
      {"10.0.0.0/8", true, true},  // an IPv4 network is not address-like here
      {"a\"#~", true, true},
      {"12345", true, true},
      {"name.", true, true},
      {"ＡＢＣ", true, true},
      {"名前", true, true},
      {"a😀", true, false},  // outside CP932
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_account_name(c.name, c.wide).has_value(), c.accepted) << c.name << " wide=" << c.wide;
    if (!c.accepted) {
      EXPECT_EQ(validate_account_name(c.name, c.wide).error().kind, PersistenceErrorKind::InvalidAccountInput);
    }
  }
}

TEST(AccountNames, KeyIsPerCharacterLowerCase) {
  EXPECT_EQ(derive_username_key("ALICE"), "alice");
  EXPECT_EQ(derive_username_key("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(derive_username_key("1あア"), "1あア");
  EXPECT_EQ(derive_username_key("\u0130x"), "i\u0307x");
  // No final-sigma rule: every capital sigma becomes the ordinary small one.
  EXPECT_EQ(derive_username_key("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(derive_username_key("AB\xff"), "ab\xff");
}

TEST(AccountNames, PeerAddressText) {
  EXPECT_EQ(canonical_peer_address_text("  2001:DB8:0:0:1:2:3:4 "), "2001:db8::/64");
  EXPECT_EQ(canonical_peer_address_text(" 10.0.0.1 "), "10.0.0.1");
  EXPECT_EQ(canonical_peer_address_text("not an address"), "not an address");
  EXPECT_EQ(canonical_peer_address_text("2001:db8::/32"), "2001:db8::/32");
}

}  // namespace
}  // namespace brellix::persistence
