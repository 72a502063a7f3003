// The test knob over the environment: without it the timers keep their
// normal lengths and nothing is printed; it only ever shortens them, and a
// value it cannot use leaves its timer alone.
#include "entry/timer_overrides.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace brellix::entry {
namespace {

using namespace std::chrono_literals;

struct Case {
  // The five variables' values; null: not set.
  const char* keep_alive;
  const char* start_delay;
  const char* link_quiet;
  const char* minute;
  const char* stats_push;
  std::chrono::milliseconds expected_keep_alive;
  std::chrono::seconds expected_start_delay;
  std::chrono::seconds expected_link_quiet;
  std::chrono::seconds expected_minute;
  std::chrono::seconds expected_stats_push;
  std::string_view expected_line;
};

constexpr Case kCases[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"1000", nullptr, nullptr, nullptr, nullptr, 1'000ms, 30s, 60s, 60s, 300s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=1000 start_delay_s=30 link_quiet_s=60 minute_s=60 stats_push_s=300"},
    {nullptr, "5", nullptr, nullptr, nullptr, 15'000ms, 5s, 60s, 60s, 300s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=5 link_quiet_s=60 minute_s=60 stats_push_s=300"},
    {nullptr, nullptr, "2", nullptr, nullptr, 15'000ms, 30s, 2s, 60s, 300s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=30 link_quiet_s=2 minute_s=60 stats_push_s=300"},
    {nullptr, nullptr, nullptr, "8", nullptr, 15'000ms, 30s, 60s, 8s, 300s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=30 link_quiet_s=60 minute_s=8 stats_push_s=300"},
    {nullptr, nullptr, nullptr, nullptr, "2", 15'000ms, 30s, 60s, 60s, 2s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=30 link_quiet_s=60 minute_s=60 stats_push_s=2"},
    {"1", "0", "0", "1", "1", 1ms, 0s, 0s, 1s, 1s,
     "BRELLIX_TEST_TIMERS events_keep_alive_ms=1 start_delay_s=0 link_quiet_s=0 minute_s=1 stats_push_s=1"},
    // The normal lengths themselves are no override.
    {"15000", "30", "60", "60", "300", 15'000ms, 30s, 60s, 60s, 300s, ""},
    // Longer than normal, a zero keep-alive (a ping loop), minute (a tick
    // loop) or push period (a push loop), signs, spaces, units, empty and
    // overlong values are ignored.
    {"15001", "31", "61", "61", "301", 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"0", "-1", "-0", "0", "0", 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"+500", " 5", "5 ", "+5", " 2", 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"500ms", "5s", "0x1", "5s", "2s", 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"", "", "", "", "", 15'000ms, 30s, 60s, 60s, 300s, ""},
    {"99999999999999999999999", "99999999999999999999999", "18446744073709551617", "18446744073709551617",
     "18446744073709551617", 15'000ms, 30s, 60s, 60s, 300s, ""},
};

TEST(TimerOverridesTest, OnlyWholeNumbersWithinTheNormalLengthsShortenATimer) {
  for (const auto& c : kCases) {
    std::map<std::string, const char*> environment;
    if (c.keep_alive) environment["BRELLIX_TEST_EVENTS_KEEPALIVE_MS"] = c.keep_alive;
    if (c.start_delay) environment["BRELLIX_TEST_START_DELAY_SECONDS"] = c.start_delay;
    if (c.link_quiet) environment["BRELLIX_TEST_LINK_QUIET_SECONDS"] = c.link_quiet;
    if (c.minute) environment["BRELLIX_TEST_MINUTE_SECONDS"] = c.minute;
    if (c.stats_push) environment["BRELLIX_TEST_STATS_PUSH_SECONDS"] = c.stats_push;
    const auto overrides = read_timer_overrides([&environment](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second;
    });
    const auto shown = [](const char* value) { return std::string(value ? value : "unset"); };
    const std::string label = shown(c.keep_alive) + " / " + shown(c.start_delay) + " / " + shown(c.link_quiet) +
                              " / " + shown(c.minute) + " / " + shown(c.stats_push);
    EXPECT_EQ(overrides.events_keep_alive, c.expected_keep_alive) << label;
    EXPECT_EQ(overrides.first_run_delay, c.expected_start_delay) << label;
    EXPECT_EQ(overrides.link_request_quiet_time, c.expected_link_quiet) << label;
    EXPECT_EQ(overrides.activity_minute, c.expected_minute) << label;
    EXPECT_EQ(overrides.stats_push_longest, c.expected_stats_push) << label;
    EXPECT_EQ(overrides.line, c.expected_line) << label;
  }
}

}  // namespace
}  // namespace brellix::entry
