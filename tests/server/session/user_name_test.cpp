#include <gtest/gtest.h>

#include <string>

#include "session/context.h"

namespace brellix::session {
namespace {

// A user name is kept in place up to a size and in a block of its own
// beyond it: each reads back whole on either side of that bound, and a new
// name replaces the one before it whichever way it was kept.
TEST(MaybeUserName, ReadsBackEveryLengthAndTakesTheNextName) {
  MaybeUserName name;
  EXPECT_FALSE(name);
  EXPECT_EQ(*name, "");
  std::string previous;
  for (std::size_t length : {1u, 22u, 23u, 24u, 64u, 5u, 40u, 23u}) {
    std::string given;
    for (std::size_t i = 0; i < length; ++i) given.push_back(static_cast<char>('a' + (i + length) % 26));
    name = given;
    EXPECT_TRUE(name) << "length " << length;
    EXPECT_EQ(*name, given) << "length " << length << " after " << previous.size();
    previous = given;
  }
  name = std::string_view();
  EXPECT_FALSE(name);
}

}  // namespace
}  // namespace brellix::session
