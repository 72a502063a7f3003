#include "persistence/ip_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brellix::persistence {
namespace {

using namespace std::string_view_literals;

// The canonical text a linked server's LAN address is stored and compared
// by: dotted decimal, or the RFC 5952 form, which differs from the system's
// text for an IPv4-compatible address.
struct Case {
  std::string_view text;
  std::optional<std::string_view> canonical;
};

const Case kCases[] = {
    {"192.0.2.1", "192.0.2.1"},
    {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"::FFFF:a00:1", "::ffff:10.0.0.1"},
    {"::2", "::2"},
    {"::1.2.3.4", "::102:304"},
    {"::", "::"},
    {"01.2.3.4", std::nullopt},
    {" ::1", std::nullopt},
    {"::1/128", std::nullopt},
    {"::1\0x"sv, std::nullopt},
};

TEST(CanonicalAddressText, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const auto canonical = canonical_address_text(c.text);
    ASSERT_EQ(canonical.has_value(), c.canonical.has_value());
    if (!canonical) continue;
    EXPECT_EQ(*canonical, *c.canonical);
    EXPECT_EQ(canonical_address_text(*support::parse_ip_address(c.text)), *c.canonical);
  }
}

}  // namespace
}  // namespace brellix::persistence
