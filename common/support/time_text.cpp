#include "support/time_text.h"

#include <ctime>
#include <limits>

namespace brellix::support {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The whole seconds a SystemTime can hold; conversions saturate at these.
constexpr std::int64_t kMinSeconds =
    duration_cast<seconds>(SystemTime::duration::min()).count() + 1;
constexpr std::int64_t kMaxSeconds = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;

void append_digits(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  int length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || length < width);
  while (length > 0) {
    out.push_back(buffer[--length]);
  }
}

// "YYYY-MM-DDTHH:MM:SS" of the civil time whole (already shifted to the wanted
// zone). Whole seconds, so that a zone shift near either end of SystemTime's
// range cannot overflow its nanosecond count.
void append_civil(std::string& out, std::chrono::sys_seconds whole) {
  const auto day = floor<days>(whole);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{whole - day};
  const int year = static_cast<int>(date.year());
  if (year < 0) out.push_back('-');
  append_digits(out, year < 0 ? -static_cast<std::int64_t>(year) : year, 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, time.hours().count(), 2);
  out.push_back(':');
  append_digits(out, time.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, time.seconds().count(), 2);
}

}  // namespace

std::int64_t unix_seconds(SystemTime t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime t) {
  return floor<milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_unix_seconds(std::int64_t value) {
  if (value <= kMinSeconds) {
    return SystemTime::min();
  }
  if (value >= kMaxSeconds) {
    return SystemTime::max();
  }
  return SystemTime(seconds(value));
}

SystemTime from_unix_millis(std::int64_t value) {
  if (value / 1000 <= kMinSeconds) {
    return SystemTime::min();
  }
  if (value / 1000 >= kMaxSeconds) {
    return SystemTime::max();
  }
  return SystemTime(milliseconds(value));
}

std::string format_rfc3339_utc(SystemTime t) {
  std::string out;
  out.reserve(20);
  append_civil(out, floor<seconds>(t));
  out.push_back('Z');
  return out;
}

std::string format_rfc3339_utc_millis(SystemTime t) {
  std::string out;
  out.reserve(24);
  append_civil(out, floor<seconds>(t));
  out.push_back('.');
  const auto millis = floor<milliseconds>(t) - floor<seconds>(t);
  append_digits(out, millis.count(), 3);
  out.push_back('Z');
  return out;
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  std::string out;
  if (unix_seconds < kFirstUtcTextSecond || unix_seconds > kLastUtcTextSecond) return out;
  append_civil(out, std::chrono::sys_seconds{seconds(unix_seconds)});
  out.push_back('Z');
  return out;
}

}  // namespace brellix::support
