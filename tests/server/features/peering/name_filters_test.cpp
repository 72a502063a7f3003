#include "features/peering/name_filters.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

using Names = std::vector<std::string>;

TEST(NameFilters, InvalidNamesAreNeverFound) {
  const Names names{std::string(33, 'a'), "bob\r", "Carol"};
  EXPECT_FALSE(find_nick_ignore_case(names, std::string(33, 'a')));
  EXPECT_FALSE(find_nick_ignore_case(names, "bob\r"));
  EXPECT_TRUE(find_nick_ignore_case(names, "carol"));
  EXPECT_FALSE(find_nick_ignore_case(names, "dave"));
  EXPECT_TRUE(is_valid_list_name(std::string(32, 'a')));
  EXPECT_FALSE(is_valid_list_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_list_name(""));
}

}  // namespace
}  // namespace brellix::features
