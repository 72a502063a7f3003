#include "entry/timer_overrides.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/decimal.h"

namespace brellix::entry {
namespace {

std::optional<std::uint64_t> bounded(const char* value, std::uint64_t low, std::uint64_t high) {
  if (value == nullptr) return std::nullopt;
  auto parsed = support::parse_decimal_digits<std::uint64_t>(std::string_view(value));
  if (!parsed || *parsed < low || *parsed > high) return std::nullopt;
  return parsed;
}

}  // namespace

TimerOverrides read_timer_overrides(const std::function<const char*(const char*)>& lookup) {
  TimerOverrides overrides;
  if (auto ms = bounded(lookup("BRELLIX_TEST_EVENTS_KEEPALIVE_MS"), 1,
                        static_cast<std::uint64_t>(kEventsKeepAlive.count()))) {
    overrides.events_keep_alive = std::chrono::milliseconds(*ms);
  }
  if (auto s = bounded(lookup("BRELLIX_TEST_START_DELAY_SECONDS"), 0,
                       static_cast<std::uint64_t>(kFirstRunDelay.count()))) {
    overrides.first_run_delay = std::chrono::seconds(*s);
  }
  if (auto s = bounded(lookup("BRELLIX_TEST_LINK_QUIET_SECONDS"), 0,
                       static_cast<std::uint64_t>(kLinkQuietTime.count()))) {
    overrides.link_request_quiet_time = std::chrono::seconds(*s);
  }
  if (auto s = bounded(lookup("BRELLIX_TEST_MINUTE_SECONDS"), 1,
                       static_cast<std::uint64_t>(kActivityMinute.count()))) {
    overrides.activity_minute = std::chrono::seconds(*s);
  }
  if (auto s = bounded(lookup("BRELLIX_TEST_STATS_PUSH_SECONDS"), 1,
                       static_cast<std::uint64_t>(kStatsPushLongest.count()))) {
    overrides.stats_push_longest = std::chrono::seconds(*s);
  }
  if (overrides.events_keep_alive != kEventsKeepAlive || overrides.first_run_delay != kFirstRunDelay ||
      overrides.link_request_quiet_time != kLinkQuietTime || overrides.activity_minute != kActivityMinute ||
      overrides.stats_push_longest != kStatsPushLongest) {
    overrides.line = "BRELLIX_TEST_TIMERS events_keep_alive_ms=" + std::to_string(overrides.events_keep_alive.count()) +
                     " start_delay_s=" + std::to_string(overrides.first_run_delay.count()) +
                     " link_quiet_s=" + std::to_string(overrides.link_request_quiet_time.count()) +
                     " minute_s=" + std::to_string(overrides.activity_minute.count()) +
                     " stats_push_s=" + std::to_string(overrides.stats_push_longest.count());
  }
  return overrides;
}

TimerOverrides timer_overrides_from_environment() {
  return read_timer_overrides([](const char* name) { return std::getenv(name); });
}

}  // namespace brellix::entry
