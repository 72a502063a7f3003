// The listener endpoint checks: the all-or-nothing conversion to bind
// addresses and the empty and duplicate refusals; and the client text
// failure texts that follow an item's name.
#include "settings/store/listener_endpoints.h"

#include <gtest/gtest.h>


namespace brellix::settings {
namespace {

SocketEndpoint at(std::string_view address, std::uint16_t port) { return {*parse_ip_address(address), port}; }

TEST(ListenerEndpoints, ConversionIsAllOrNothing) {
  const std::vector<StoredListenerEndpoint> good = {{"0.0.0.0", 8888}, {"::", 8888}, {"192.0.2.1", 7777}};
  auto converted = parse_listener_bind_addresses(good);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, (std::vector<SocketEndpoint>{at("0.0.0.0", 8888), at("::", 8888), at("192.0.2.1", 7777)}));

  for (const auto& bad : {std::vector<StoredListenerEndpoint>{{"0.0.0.0", 8888}, {"0.0.0.0", 0}},
                          std::vector<StoredListenerEndpoint>{{"localhost", 8888}},
                          std::vector<StoredListenerEndpoint>{{"0.0.0.0", 8888}, {"[::]", 8889}},
                          std::vector<StoredListenerEndpoint>{{"", 8888}}}) {
    EXPECT_FALSE(parse_listener_bind_addresses(bad)) << bad.back().address;
  }
  EXPECT_EQ(parse_listener_bind_addresses({}), std::vector<SocketEndpoint>{});
}

TEST(ListenerEndpoints, EmptyAndDuplicateLists) {
  using Kind = ListenerEndpointListError::Kind;
  EXPECT_EQ(validate_listener_endpoints({}).error().kind, Kind::Empty);

  auto twice = validate_listener_endpoints({at("0.0.0.0", 8888), at("0.0.0.0", 8888)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, Kind::Duplicate);
  EXPECT_EQ(twice.error().repeated, at("0.0.0.0", 8888));

  // The first repeat met is named: the second endpoint's.
  auto three = validate_listener_endpoints({at("192.0.2.1", 1), at("192.0.2.1", 1), at("192.0.2.1", 1)});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().repeated, at("192.0.2.1", 1));
  auto later = validate_listener_endpoints({at("192.0.2.1", 1), at("192.0.2.2", 2), at("192.0.2.2", 2)});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().repeated, at("192.0.2.2", 2));

  // Same address on two ports, one port on IPv4 and IPv6: no repeats; the
  // list comes back in its order.
  const std::vector<SocketEndpoint> distinct = {at("0.0.0.0", 8888), at("::", 8888), at("0.0.0.0", 8889),
                                                at("::ffff:0.0.0.0", 8888)};
  EXPECT_EQ(validate_listener_endpoints(distinct), distinct);
}

}  // namespace
}  // namespace brellix::settings
