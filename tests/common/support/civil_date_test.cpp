#include "support/civil_date.h"

#include <gtest/gtest.h>

namespace brellix::support {
namespace {

TEST(CivilDate, DayCountsAroundTheEpochLeapDaysAndCenturies) {
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month;
    unsigned day;
  };
  const Case cases[] = {
      {0, 1970, 1, 1},         {-1, 1969, 12, 31},      {59, 1970, 3, 1},
      {11016, 2000, 2, 29},    {11017, 2000, 3, 1},     {-25508, 1900, 3, 1},
      {-25509, 1900, 2, 28},   {20815, 2026, 12, 28},   {2932896, 9999, 12, 31},
      {-719468, 0, 3, 1},      {-719469, 0, 2, 29},
  };
  for (const Case& c : cases) {
    const CivilDate date = civil_from_days(c.days);
    EXPECT_EQ(date.year, c.year) << c.days;
    EXPECT_EQ(date.month, c.month) << c.days;
    EXPECT_EQ(date.day, c.day) << c.days;
  }
}

}  // namespace
}  // namespace brellix::support
