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

// Cursor over the text being parsed; every read checks the bounds.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool take(char c) {
    if (peek() != c) {
      return false;
    }
    ++pos_;
    return true;
  }

  // Exactly width decimal digits.
  bool number(int width, int& value) {
    value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

  // One or more digits; the first six are kept as microseconds.
  bool fraction(std::int64_t& micros) {
    micros = 0;
    int count = 0;
    while (peek() >= '0' && peek() <= '9') {
      if (count < 6) {
        micros = micros * 10 + (peek() - '0');
      }
      ++count;
      ++pos_;
    }
    for (int i = count; i < 6; ++i) {
      micros *= 10;
    }
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view describe(TimeTextError error) {
  switch (error) {
    case TimeTextError::Malformed:
      return "date and time text is malformed";
    case TimeTextError::OutOfRange:
      return "date and time is out of range";
  }
  return "unknown date and time error";
}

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

std::string format_rfc3339_local(SystemTime t) {
  const std::time_t whole = static_cast<std::time_t>(unix_seconds(t));
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) {
    return format_rfc3339_utc(t);
  }
  // Offsets are written in whole minutes; the clock time is shifted by the
  // same rounded offset so that the text still names the instant t.
  const long offset_seconds = local.tm_gmtoff;
  const long offset_minutes = (offset_seconds + (offset_seconds >= 0 ? 30 : -30)) / 60;
  std::string out;
  out.reserve(25);
  append_civil(out, floor<seconds>(t) + minutes(offset_minutes));
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out.push_back(offset_minutes < 0 ? '-' : '+');
  append_digits(out, magnitude / 60, 2);
  out.push_back(':');
  append_digits(out, magnitude % 60, 2);
  return out;
}

std::expected<SystemTime, TimeTextError> parse_rfc3339(std::string_view text) {
  Reader in(text);
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
      !in.number(2, day) || !(in.take('T') || in.take('t')) || !in.number(2, hour) ||
      !in.take(':') || !in.number(2, minute) || !in.take(':') || !in.number(2, second)) {
    return std::unexpected(TimeTextError::Malformed);
  }
  std::int64_t micros = 0;
  if (in.take('.') && !in.fraction(micros)) {
    return std::unexpected(TimeTextError::Malformed);
  }
  int offset_minutes = 0;
  if (!(in.take('Z') || in.take('z'))) {
    const char sign = in.peek();
    int offset_hour = 0;
    int offset_minute = 0;
    if ((sign != '+' && sign != '-') || !in.take(sign) || !in.number(2, offset_hour) ||
        !in.take(':') || !in.number(2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::unexpected(TimeTextError::Malformed);
    }
    offset_minutes = (offset_hour * 60 + offset_minute) * (sign == '-' ? -1 : 1);
  }
  if (!in.at_end()) {
    return std::unexpected(TimeTextError::Malformed);
  }

  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(TimeTextError::Malformed);
  }
  if (second == 60) {
    // A leap second has no Unix time of its own.
    return std::unexpected(TimeTextError::OutOfRange);
  }
  const std::int64_t day_count = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t total = day_count * 86400 + hour * 3600 + minute * 60 + second -
                             std::int64_t{offset_minutes} * 60;
  if (total <= kMinSeconds || total >= kMaxSeconds) {
    return std::unexpected(TimeTextError::OutOfRange);
  }
  return SystemTime(seconds(total)) + microseconds(micros);
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  std::string out;
  if (unix_seconds < kFirstUtcTextSecond || unix_seconds > kLastUtcTextSecond) return out;
  append_civil(out, std::chrono::sys_seconds{seconds(unix_seconds)});
  out.push_back('Z');
  return out;
}

}  // namespace brellix::support
