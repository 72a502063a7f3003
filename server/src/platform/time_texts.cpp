#include "platform/time_texts.h"

#include <fmt/format.h>

namespace brellix::platform {
namespace {

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Days since 1970-01-01 to a Gregorian date (H. Hinnant's civil_from_days),
// for a count that is never negative here.
CivilTime civil_of(std::int64_t unix_seconds) {
  CivilTime t;
  const std::int64_t days = unix_seconds / 86'400;
  const std::int64_t in_day = unix_seconds % 86'400;
  t.hour = static_cast<unsigned>(in_day / 3'600);
  t.minute = static_cast<unsigned>(in_day % 3'600 / 60);
  t.second = static_cast<unsigned>(in_day % 60);
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  t.day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  t.month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
  return t;
}

std::string format_civil(std::int64_t unix_seconds, char separator, std::string_view suffix) {
  const CivilTime t = civil_of(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", t.year, t.month, t.day, separator, t.hour, t.minute,
                     t.second, suffix);
}

}  // namespace

std::optional<std::string> format_utc_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 1 || unix_seconds > kLastTextSecond) return std::nullopt;
  return format_civil(unix_seconds, 'T', "Z");
}

std::optional<std::string> format_plain_timestamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0 || unix_seconds > kLastTextSecond) return std::nullopt;
  return format_civil(unix_seconds, ' ', "");
}

}  // namespace brellix::platform
