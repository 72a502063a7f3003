// Number and duration texts shared by the protocol renderers, the statistics
// report and the message-of-the-day variables. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "texts/protocol_text.h"

namespace brellix::texts {

// Decimal with a "." between groups of three digits from the right:
// 1234567 gives "1.234.567", 999 gives "999".
std::string format_thousands_dot(std::uint64_t value);

// Decimal with a "," between groups of three digits from the right.
std::string format_thousands_comma(std::uint64_t value);

// Days, hours, minutes and seconds through BAN_DURATION_DAYS when at least a
// day, else BAN_DURATION_HOURS when at least an hour, else
// BAN_DURATION_MINUTES; English 59 s gives "0h 0m 59s".
std::string format_duration_text(ProtocolLocale locale, std::uint64_t seconds);

}  // namespace brellix::texts
