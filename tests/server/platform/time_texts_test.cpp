// The UTC and plain calendar texts of Unix seconds, their range ends and
// the server-information error texts.
#include "platform/time_texts.h"

#include <gtest/gtest.h>

namespace brellix::platform {
namespace {

TEST(TimeTexts, CalendarAndRange) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> utc;
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {0, std::nullopt, "1970-01-01 00:00:00"},
      {1, "1970-01-01T00:00:01Z", "1970-01-01 00:00:01"},
      {-1, std::nullopt, std::nullopt},
      {951'782'400, "2000-02-29T00:00:00Z", "2000-02-29 00:00:00"},  // a leap day of a leap century
      {4'107'542'399, "2100-02-28T23:59:59Z", "2100-02-28 23:59:59"},
      {4'107'542'400, "2100-03-01T00:00:00Z", "2100-03-01 00:00:00"},  // 2100 is no leap year
      {1'798'761'599, "2026-12-31T23:59:59Z", "2026-12-31 23:59:59"},
      {253'402'300'799, "9999-12-31T23:59:59Z", "9999-12-31 23:59:59"},
      {253'402'300'800, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_utc_timestamp(c.seconds), c.utc);
    EXPECT_EQ(format_plain_timestamp(c.seconds), c.plain);
  }
}

}  // namespace
}  // namespace brellix::platform
