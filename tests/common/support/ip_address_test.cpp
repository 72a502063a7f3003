#include "support/ip_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <string_view>

namespace brellix::support {
namespace {

using namespace std::string_view_literals;

// The one reader of address text, for the settings, the stored login
// address, the linked-server address and the link records' IPv6 field.
struct Case {
  std::string_view text;
  std::optional<IpFamily> family = {};  // none: not an address
  bool mapped = false;             // read as IPv4 where a login address is stored
  std::string_view system_text = {};
};

const Case kCases[] = {
    {"192.0.2.1", IpFamily::V4, false, "192.0.2.1"},
    {"0.0.0.0", IpFamily::V4, false, "0.0.0.0"},
    {"2001:DB8:0::1", IpFamily::V6, false, "2001:db8::1"},
    {"2001:db8:0:0:1:0:0:1", IpFamily::V6, false, "2001:db8::1:0:0:1"},
    {"::ffff:10.0.0.1", IpFamily::V6, true, "::ffff:10.0.0.1"},
    {"::FFFF:a00:1", IpFamily::V6, true, "::ffff:10.0.0.1"},
    // An IPv4-compatible address is written with a dotted tail.
    {"::1.2.3.4", IpFamily::V6, false, "::1.2.3.4"},
    {"::2", IpFamily::V6, false, "::2"},
    {"::", IpFamily::V6, false, "::"},
    {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", IpFamily::V6, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    // Nothing around the address, and IPv4 strictly in four decimal parts.
    {""},
    {"-"},
    {"01.2.3.4"},
    {"1.2.3"},
    {"256.1.1.1"},
    {" 192.0.2.1"},
    {"192.0.2.1 "},
    {"192.0.2.1:6699"},
    {"::1%eth0"},
    {"[::1]"},
    {"::1/128"},
    {"::1\0garbage"sv},
    {"192.0.2.1\0"sv},
    {"0ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
};

// IPv4 text is written without the system's formatter: every octet of one,
// two and three digits, in every place, as the system writes it.
TEST(IpAddress, WritesIpv4AsTheSystemDoes) {
  for (unsigned value = 0; value < 256; ++value) {
    const auto octet = static_cast<std::uint8_t>(value);
    const IpAddress address = IpAddress::v4(octet, static_cast<std::uint8_t>(255 - value),
                                            static_cast<std::uint8_t>(value / 3), static_cast<std::uint8_t>(value * 7));
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, address.bytes.data(), expected, sizeof expected), nullptr);
    EXPECT_EQ(format_ip_address(address), expected) << value;
  }
}

TEST(IpAddress, ReadsOneAddressAndNothingAroundIt) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const auto address = parse_ip_address(c.text);
    ASSERT_EQ(address.has_value(), c.family.has_value());
    if (!address) continue;
    EXPECT_EQ(address->family, *c.family);
    EXPECT_EQ(address->is_v4_mapped(), c.mapped);
    EXPECT_EQ(format_ip_address(*address), c.system_text);
    // The text written reads back as the same address.
    EXPECT_EQ(parse_ip_address(format_ip_address(*address)), address);
  }
  EXPECT_EQ(parse_ip_address("10.1.2.3")->bytes[0], 10);
  EXPECT_EQ(parse_ip_address("::ffff:10.1.2.3")->bytes[12], 10);
  EXPECT_TRUE(parse_ip_address("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(parse_ip_address("::")->is_unspecified());
  EXPECT_FALSE(parse_ip_address("::1")->is_unspecified());
}

}  // namespace
}  // namespace brellix::support
