#include "settings/store/address_pattern.h"

#include <gtest/gtest.h>

namespace brellix::settings {
namespace {

IpAddress ip(std::string_view text) {
  auto address = parse_ip_address(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

TEST(AddressPattern, Cases) {
  struct Case {
    std::string_view pattern;
    std::string_view address;
    std::optional<bool> expected;
  };
  const std::string wrapped = "\xE3\x80\x80" "10.0.0.1\xC2\xA0";
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.0", true},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {" 10.0.0.1\n", "10.0.0.1", true},
      {" 10.0.0.1\n", "10.0.0.2", false},
      {wrapped, "10.0.0.1", true},
      {"10.0.0.0 /8", "10.0.0.1", std::nullopt},
      {"10.0.0.0/ 8", "10.0.0.1", std::nullopt},
      {"::1/129", "::1", std::nullopt},
      {"::1/129", "10.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", std::nullopt},
      {"10.0.0.0/33", "::1", false},
      {"10.0.0.0/255", "::1", false},
      {"10.0.0.0/256", "::1", std::nullopt},
      {"10.0.0.0/256", "10.0.0.1", std::nullopt},
      {"10.0.0.0/x", "10.0.0.1", std::nullopt},
      {"10.0.0.0/", "10.0.0.1", std::nullopt},
      {"/8", "10.0.0.1", std::nullopt},
      {"10.0.0.0/8/8", "10.0.0.1", std::nullopt},
      {"10.0.0.0-10.0.0.9", "10.0.0.1", std::nullopt},
      {"10.0.0.0/+8", "10.9.9.9", true},
      {"10.0.0.0/-8", "10.9.9.9", std::nullopt},
      {"10.0.0.0/+", "10.9.9.9", std::nullopt},
      {"10.0.0.0/-", "10.9.9.9", std::nullopt},
      {"10.0.0.0/++8", "10.9.9.9", std::nullopt},
      {"10.0.0.0/008", "10.9.9.9", true},
      {"10.0.0.0/000000000000000000008", "10.9.9.9", true},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.6", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"10.0.0.1", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"FE80::1", "fe80::1", true},
      {"10.0.0.01", "10.0.0.1", std::nullopt},
      {"010.0.0.0/8", "10.0.0.1", std::nullopt},
      {"[::1]", "::1", std::nullopt},
      {"fe80::1%1", "fe80::1", std::nullopt},
      {"10.0.0.1:8888", "10.0.0.1", std::nullopt},
      {"", "10.0.0.1", std::nullopt},
      {" \t ", "10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_address_pattern(ip(c.address), c.pattern), c.expected) << c.pattern << " vs " << c.address;
  }
}

TEST(TrimmedTextDiffers, Cases) {
  EXPECT_FALSE(trimmed_text_differs("abc\n", "abc"));
  EXPECT_TRUE(trimmed_text_differs("Abc", "abc"));
  EXPECT_TRUE(trimmed_text_differs("abc", "abc "));
  EXPECT_FALSE(trimmed_text_differs(" \xE3\x80\x80 ", ""));
}

}  // namespace
}  // namespace brellix::settings
