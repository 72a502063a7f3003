#include "features/administration/management_paging.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

std::vector<int> rows(int count) {
  std::vector<int> out;
  for (int i = 1; i <= count; ++i) out.push_back(i);
  return out;
}

std::string cursor(int row) { return "c" + std::to_string(row); }

TEST(ManagementPaging, NextCursorOnlyWhenMoreRowsFollow) {
  auto more = page_of_rows(rows(21), 20, "7", std::nullopt, cursor);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->rows.size(), 20u);
  EXPECT_EQ(more->next_cursor, std::optional<std::string>("c20"));
  EXPECT_EQ(more->revision, "7");
  auto exact = page_of_rows(rows(20), 20, "7", std::string("7"), cursor);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->rows.size(), 20u);
  EXPECT_EQ(exact->next_cursor, std::nullopt);
}

TEST(ManagementPaging, StaleRevisionIsAConflictWhateverTheRows) {
  auto stale = page_of_rows(rows(3), 20, "8", std::string("7"), cursor);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ManagementCode::RevisionConflict);
  EXPECT_FALSE(page_of_rows(rows(3), 20, "8", std::string("08"), cursor));
}

}  // namespace
}  // namespace brellix::features
