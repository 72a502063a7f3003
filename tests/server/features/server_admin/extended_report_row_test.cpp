#include "features/server_admin/extended_report_row.h"

#include <gtest/gtest.h>

namespace brellix::features {
namespace {

TEST(ExtendedReportRow, ReportRowIsCp932) {
  auto row = extended_report_row({"srv", "\xE3\x81\x82", "1", "2", "3", "4", "5"});  // HIRAGANA A
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "srv \x82\xA0 1 2 3 4 5");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(extended_report_row({"\xF0\x9F\x98\x80", "", "", "", "", "", ""}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932\n");
}

}  // namespace
}  // namespace brellix::features
