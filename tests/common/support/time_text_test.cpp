#include "support/time_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace brellix::support {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::int64_t kSample = 1797454494;  // 2026-12-16T20:54:54Z

SystemTime at_micros(std::int64_t micros) { return SystemTime(microseconds(micros)); }

TEST(UnixTime, ConversionsFloorTowardsThePast) {
  EXPECT_EQ(unix_seconds(from_unix_seconds(kSample)), kSample);
  EXPECT_EQ(unix_millis(from_unix_seconds(kSample)), kSample * 1000);
  EXPECT_EQ(unix_millis(from_unix_millis(kSample * 1000 + 999)), kSample * 1000 + 999);
  EXPECT_EQ(unix_seconds(from_unix_millis(kSample * 1000 + 999)), kSample);
  EXPECT_EQ(unix_seconds(from_unix_millis(-1)), -1);
  EXPECT_EQ(unix_millis(at_micros(-1)), -1);
  EXPECT_EQ(unix_seconds(SystemTime{}), 0);
}

TEST(UnixTime, OutOfRangeValuesSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(from_unix_seconds(kMax), SystemTime::max());
  EXPECT_EQ(from_unix_seconds(kMin), SystemTime::min());
  EXPECT_EQ(from_unix_millis(kMax), SystemTime::max());
  EXPECT_EQ(from_unix_millis(kMin), SystemTime::min());
}

TEST(Rfc3339Format, Utc) {
  const SystemTime t = from_unix_millis(kSample * 1000 + 123);
  EXPECT_EQ(format_rfc3339_utc(t), "2026-12-16T20:54:54Z");
  EXPECT_EQ(format_rfc3339_utc_millis(t), "2026-12-16T20:54:54.123Z");
  EXPECT_EQ(format_rfc3339_utc_millis(from_unix_seconds(kSample)), "2026-12-16T20:54:54.000Z");
  EXPECT_EQ(format_rfc3339_utc(SystemTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc_millis(from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_utc(from_unix_seconds(1709164800)), "2024-02-29T00:00:00Z");
  // Sub-millisecond parts are dropped, not rounded up.
  EXPECT_EQ(format_rfc3339_utc_millis(at_micros(999'999)), "1970-01-01T00:00:00.999Z");
}

TEST(UtcTimestamp, CoversTheYearsMinus9999To9999) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1'800'000'000, "2027-01-15T08:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, ""},
      {-377'705'116'800, "-9999-01-01T00:00:00Z"},
      {-377'705'116'801, ""},
      {-62'135'596'800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace brellix::support
