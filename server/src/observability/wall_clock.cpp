#include "observability/wall_clock.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/time_texts.h"

namespace brellix::observability {
namespace {

std::tm local_or_utc(runtime::SystemTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) gmtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string format_local_timestamp(runtime::SystemTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm p{};
  if (localtime_r(&seconds, &p) == nullptr) return platform::format_plain_timestamp(seconds).value_or(std::string());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, p.tm_hour,
                     p.tm_min, p.tm_sec);
}

std::string format_local_date_compact(runtime::SystemTime t) {
  const std::tm p = local_or_utc(t);
  return fmt::format("{:04}{:02}{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

std::string format_utc_date(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm p{};
  gmtime_r(&seconds, &p);
  return fmt::format("{:04}-{:02}-{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

}  // namespace brellix::observability
