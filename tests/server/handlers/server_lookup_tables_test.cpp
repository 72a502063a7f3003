#include "handlers/server_lookup_tables.h"

#include <gtest/gtest.h>

namespace brellix::handlers {
namespace {

TEST(ServerLookupTables, HostAndPortKeysIgnoreCase) {
  HostPortTable<std::string> table;
  insert_by_host_and_port(table, "Hub.Example", 8888, std::string("first"));
  insert_by_host_and_port(table, "hub.example", 8888, std::string("second"));
  insert_by_host_and_port(table, "hub.example", 9999, std::string("other port"));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at({"hub.example", 8888}), "second");
}

TEST(ServerLookupTables, EndpointsMatchLiteralsFirstThenHostsInOrder) {
  EndpointTable<int> table;
  table.by_endpoint["192.0.2.1:8888"] = 1;
  table.by_host.push_back({"Hub.Example", 8888, 2});
  table.by_host.push_back({"hub.example", 8888, 3});
  table.by_host.push_back({"192.0.2.9", 7777, 4});
  EXPECT_EQ(find_by_endpoint(table, std::string_view("192.0.2.1:8888"), "192.0.2.1", 8888), 1);
  // A host name has no canonical text and never matches through the map.
  EXPECT_EQ(find_by_endpoint(table, std::nullopt, "HUB.example", 8888), 2);
  EXPECT_EQ(find_by_endpoint(table, std::nullopt, "hub.example", 9999), std::nullopt);
  // A literal missing from the map still matches a listed entry.
  EXPECT_EQ(find_by_endpoint(table, std::string_view("192.0.2.9:7777"), "192.0.2.9", 7777), 4);
}

TEST(ServerLookupTables, AbsentHostsRead255) {
  HostValueTable table{{"hub.example", 3}};
  EXPECT_EQ(lookup_by_host(table, "HUB.Example"), 3);
  EXPECT_EQ(lookup_by_host(table, "other.example"), 255);
}

}  // namespace
}  // namespace brellix::handlers
