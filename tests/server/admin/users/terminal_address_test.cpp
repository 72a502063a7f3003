#include "admin/users/terminal_address.h"
#include "testkit/peer_addresses.h"

#include <gtest/gtest.h>

namespace brellix::admin {
namespace {

TEST(TerminalAddressText, ShowsEachFamilyInItsStandardForm) {
  struct Case {
    const char* input;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::1", "::1"},
      {"::", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto address = brellix::testing::registry_address(c.input);
    ASSERT_TRUE(address.has_value()) << c.input;
    EXPECT_EQ(terminal_address_text(*address), c.shown) << c.input;
  }
}

}  // namespace
}  // namespace brellix::admin
