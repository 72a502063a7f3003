#include "links/codec/transport_utilities.h"

#include <gtest/gtest.h>

namespace brellix::links {
namespace {

TEST(TransportUtilities, LinkTargetTexts) {
  struct Case {
    std::string_view text;
    LinkTargetText target;
  };
  const Case cases[] = {
      {"  Hub.Example ", {"hub.example", true, 8888}},
      {"hub:123456", {"hub", true, 12345}},
      {"hub:70000", {"hub", false, 8888}},
      {"hub:abc", {"hub", true, 8888}},
      {"hub:", {"hub", true, 8888}},
      {"HUB:+99", {"hub", true, 99}},
      {"hub:0", {"hub", true, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link_target_text(c.text), c.target) << c.text;
}

TEST(TransportUtilities, EndpointTextsAndJoining) {
  EXPECT_EQ(check_endpoint_text("[::1]:8888"), "[::1]:8888");
  EXPECT_FALSE(check_endpoint_text(""));
  EXPECT_FALSE(check_endpoint_text("a\tb"));
  EXPECT_FALSE(check_endpoint_text("a\xc2\x85"));
  EXPECT_EQ(join_with_space("", "b"), "b");
  EXPECT_EQ(join_with_space("a", ""), "a");
  EXPECT_EQ(join_with_space("a", "b"), "a b");
  EXPECT_EQ(join_with_space("", ""), "");
}

}  // namespace
}  // namespace brellix::links
