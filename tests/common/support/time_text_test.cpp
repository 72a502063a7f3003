#include "support/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace brellix::support {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::int64_t kSample = 1797454494;  // 2026-12-16T20:54:54Z

SystemTime at_micros(std::int64_t micros) { return SystemTime(microseconds(micros)); }

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      previous_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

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

TEST(Rfc3339Format, LocalTimeCarriesItsOffset) {
  struct Case {
    const char* zone;
    std::string_view text;
  };
  const Case cases[] = {
      {"Asia/Tokyo", "2026-12-17T05:54:54+09:00"},
      {"America/St_Johns", "2026-12-16T17:24:54-03:30"},
      {"UTC", "2026-12-16T20:54:54+00:00"},
  };
  for (const auto& c : cases) {
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / c.zone)) {
      GTEST_SKIP() << "time zone data is not installed";
    }
    const ScopedTimeZone zone(c.zone);
    const SystemTime t = from_unix_seconds(kSample);
    const std::string text = format_rfc3339_local(t);
    EXPECT_EQ(text, c.text) << c.zone;
    EXPECT_EQ(parse_rfc3339(text), t) << c.zone;
  }
}

TEST(Rfc3339Format, LocalTimeAtTheEndsOfTheClockRange) {
  // Fixed POSIX zones: no time zone files and no historical offsets involved.
  struct Case {
    const char* zone;
    SystemTime t;
    std::string_view text;
  };
  const Case cases[] = {
      {"JST-9", SystemTime::max(), "2262-04-12T08:47:16+09:00"},
      {"NST+3:30", SystemTime::max(), "2262-04-11T20:17:16-03:30"},
      {"JST-9", SystemTime::min(), "1677-09-21T09:12:43+09:00"},
      {"NST+3:30", SystemTime::min(), "1677-09-20T20:42:43-03:30"},
  };
  for (const auto& c : cases) {
    const ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_rfc3339_local(c.t), c.text) << c.zone;
  }
}

TEST(Rfc3339Parse, AcceptsOffsetsAndFractions) {
  struct Case {
    std::string_view text;
    std::int64_t micros;
  };
  const Case cases[] = {
      {"2026-12-16T20:54:54Z", kSample * 1'000'000},
      {"2026-12-16t20:54:54z", kSample * 1'000'000},
      {"2026-12-17T05:54:54+09:00", kSample * 1'000'000},
      {"2026-12-16T20:54:54-00:00", kSample * 1'000'000},
      {"2026-12-16T20:54:54.123Z", kSample * 1'000'000 + 123'000},
      {"2026-12-16T20:54:54.1234567890Z", kSample * 1'000'000 + 123'456},
      {"1985-04-12T23:20:50.52Z", 482196050LL * 1'000'000 + 520'000},
      {"1996-12-19T16:39:57-08:00", 851042397LL * 1'000'000},
      {"1937-01-01T12:00:27.87+00:20", -1041337173LL * 1'000'000 + 870'000},
      {"1970-01-01T00:00:00.000001Z", 1},
      {"1969-12-31T23:59:59.5Z", -500'000},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, at_micros(c.micros)) << c.text;
  }
}

TEST(Rfc3339Parse, RefusesMalformedAndUnrepresentableDates) {
  struct Case {
    std::string_view text;
    TimeTextError error;
  };
  const Case cases[] = {
      {"", TimeTextError::Malformed},
      {"2026-13-01T00:00:00Z", TimeTextError::Malformed},  // month 13
      {"2026-00-01T00:00:00Z", TimeTextError::Malformed},
      {"2026-02-30T00:00:00Z", TimeTextError::Malformed},  // Feb 30
      {"2025-02-29T00:00:00Z", TimeTextError::Malformed},  // not a leap year
      {"2026-04-31T00:00:00Z", TimeTextError::Malformed},
      {"2026-01-00T00:00:00Z", TimeTextError::Malformed},
      {"2026-01-01T24:00:00Z", TimeTextError::Malformed},
      {"2026-01-01T00:60:00Z", TimeTextError::Malformed},
      {"2026-01-01T00:00:61Z", TimeTextError::Malformed},
      {"2026-01-01T00:00:00", TimeTextError::Malformed},    // missing zone
      {"2026-01-01", TimeTextError::Malformed},
      {"2026-01-01 00:00:00Z", TimeTextError::Malformed},
      {"2026-1-01T00:00:00Z", TimeTextError::Malformed},
      {"26-01-01T00:00:00Z", TimeTextError::Malformed},
      {"2026-01-01T00:00:00.Z", TimeTextError::Malformed},
      {"2026-01-01T00:00:00+0900", TimeTextError::Malformed},
      {"2026-01-01T00:00:00+09", TimeTextError::Malformed},
      {"2026-01-01T00:00:00+24:00", TimeTextError::Malformed},
      {"2026-01-01T00:00:00+09:60", TimeTextError::Malformed},
      {"2026-01-01T00:00:00ZZ", TimeTextError::Malformed},
      {"2026-01-01T00:00:00Z ", TimeTextError::Malformed},
      {" 2026-01-01T00:00:00Z", TimeTextError::Malformed},
      {"1990-12-31T23:59:60Z", TimeTextError::OutOfRange},  // leap second
      {"9999-12-31T23:59:59Z", TimeTextError::OutOfRange},
      {"0001-01-01T00:00:00Z", TimeTextError::OutOfRange},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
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
