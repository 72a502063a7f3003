#include "handlers/name_filters.h"

#include <gtest/gtest.h>

#include <utility>

namespace brellix::handlers {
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

TEST(NameFilters, RetainNewValidNamesKeepsFirstOccurrences) {
  Names names{"Alice", "alice", "Bob", "bad\n", "carol"};
  std::unordered_set<std::string> seen{"carol"};
  EXPECT_TRUE(retain_new_valid_names(names, seen));
  EXPECT_EQ(names, (Names{"Alice", "Bob"}));
  EXPECT_TRUE(seen.contains("bob"));
  Names clean{"x"};
  EXPECT_FALSE(retain_new_valid_names(clean, seen));
}

TEST(NameFilters, RetainAndCollectKeepOrder) {
  using Entry = std::pair<std::string, std::uint32_t>;
  auto name_of = [](const Entry& e) -> const std::string& { return e.first; };
  auto id_of = [](const Entry& e) { return e.second; };
  const std::vector<Entry> base{{"Äpfel", 1}, {"bob", 2}, {"Carol", 3}};

  auto entries = base;
  retain_names_not_in_set(entries, {"äpfel", "carol"}, name_of);
  EXPECT_EQ(entries, (std::vector<Entry>{{"bob", 2}}));

  entries = base;
  retain_names_in_list(entries, {"Carol", "Äpfel", "BOB"}, name_of);
  EXPECT_EQ(entries, (std::vector<Entry>{{"Äpfel", 1}, {"Carol", 3}}));
  retain_names_in_list(entries, {}, name_of);
  EXPECT_TRUE(entries.empty());

  entries = base;
  const std::set<std::uint32_t> ids{2};
  retain_ids_not_in_set(entries, &ids, id_of);
  EXPECT_EQ(entries, (std::vector<Entry>{{"Äpfel", 1}, {"Carol", 3}}));
  retain_ids_not_in_set(entries, static_cast<const std::set<std::uint32_t>*>(nullptr), id_of);
  EXPECT_EQ(entries.size(), 2u);

  const Entry* found = find_by_lowercase_key(base, "äpfel", name_of);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->second, 1u);
  EXPECT_EQ(find_by_lowercase_key(base, "dave", name_of), nullptr);

  EXPECT_EQ(collect_distinct_lowercase_names({"-", "Lobby", "LOBBY"}), (Names{"lobby"}));
}

}  // namespace
}  // namespace brellix::handlers
