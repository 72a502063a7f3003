// The calendar texts of Unix seconds that the server writes in records and
// lines, with a civil-calendar conversion of its own (proleptic Gregorian,
// years 1970 to 9999), and the failures of the server-information record
// that the administration start-up builds. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::platform {

// 9999-12-31T23:59:59Z, the last second any of these texts shows.
inline constexpr std::int64_t kLastTextSecond = 253'402'300'799;

// "YYYY-MM-DDTHH:MM:SSZ" for 1 to kLastTextSecond; 0 means "no time" and,
// like anything outside the range, has no text.
std::optional<std::string> format_utc_timestamp(std::int64_t unix_seconds);

// "YYYY-MM-DD HH:MM:SS" in UTC for 0 to kLastTextSecond; none outside.
std::optional<std::string> format_plain_timestamp(std::int64_t unix_seconds);

enum class ServerInfoError : std::uint8_t { TimezoneUnavailable, TimezoneIdentifierInvalid, HostnameUnavailable };

}  // namespace brellix::platform
