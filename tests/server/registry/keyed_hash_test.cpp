#include "registry/keyed_hash.h"

#include <gtest/gtest.h>

namespace brellix::registry {
namespace {

TEST(KeyedHash, EachMapDrawsItsOwnKeys) {
  KeyedHash first;
  KeyedHash second;
  KeyedHash copy = first;
  EXPECT_EQ(first("alice"), copy("alice"));
  // Equal texts hash alike under one key and apart under two (2^-64 to fail).
  EXPECT_NE(first("alice"), second("alice"));
  EXPECT_EQ(first(std::string("alice")), first(std::string_view("alice")));
  EXPECT_NE(first("alice"), first("alicf"));
  EXPECT_NE(first(""), first(std::string_view("\0", 1)));
  // Fixed keys give fixed values: the hash depends on the key, not on the process alone.
  KeyedHash fixed(1, 2);
  EXPECT_EQ(fixed("bob"), KeyedHash(1, 2)("bob"));
  EXPECT_NE(fixed("bob"), KeyedHash(1, 3)("bob"));
}

}  // namespace
}  // namespace brellix::registry
