// Wall-clock time as Unix seconds and milliseconds, and RFC 3339 text in UTC.
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brellix::support {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_seconds(SystemTime t);
std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_seconds(std::int64_t seconds);
SystemTime from_unix_millis(std::int64_t millis);

// "2026-12-16T20:54:54Z" and "2026-12-16T20:54:54.123Z".
std::string format_rfc3339_utc(SystemTime t);
std::string format_rfc3339_utc_millis(SystemTime t);

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds in the years -9999 to 9999 (0 gives
// 1970-01-01T00:00:00Z); the year has at least four digits, a year before 1
// a leading "-". The empty text outside that range.
inline constexpr std::int64_t kFirstUtcTextSecond = -377'705'116'800;
inline constexpr std::int64_t kLastUtcTextSecond = 253'402'300'799;
std::string format_utc_timestamp(std::int64_t unix_seconds);

}  // namespace brellix::support
