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
  const char* keep_alive;  // null: not set
  const char* start_delay;
  std::chrono::milliseconds expected_keep_alive;
  std::chrono::seconds expected_start_delay;
  std::string_view expected_line;
};

constexpr Case kCases[] = {
    {nullptr, nullptr, 15'000ms, 30s, ""},
    {"1000", nullptr, 1'000ms, 30s, "BRELLIX_TEST_TIMERS events_keep_alive_ms=1000 start_delay_s=30"},
    {nullptr, "5", 15'000ms, 5s, "BRELLIX_TEST_TIMERS events_keep_alive_ms=15000 start_delay_s=5"},
    {"1", "0", 1ms, 0s, "BRELLIX_TEST_TIMERS events_keep_alive_ms=1 start_delay_s=0"},
    // The defaults themselves are no override.
    {"15000", "30", 15'000ms, 30s, ""},
    // Longer than normal, zero keep-alive (a ping loop), signs, spaces,
    // units, empty and overlong values are ignored.
    {"15001", "31", 15'000ms, 30s, ""},
    {"0", "-1", 15'000ms, 30s, ""},
    {"+500", " 5", 15'000ms, 30s, ""},
    {"500ms", "5s", 15'000ms, 30s, ""},
    {"", "", 15'000ms, 30s, ""},
    {"99999999999999999999999", "99999999999999999999999", 15'000ms, 30s, ""},
};

TEST(TimerOverridesTest, OnlyWholeNumbersWithinTheNormalLengthsShortenATimer) {
  for (const auto& c : kCases) {
    std::map<std::string, const char*> environment;
    if (c.keep_alive) environment["BRELLIX_TEST_EVENTS_KEEPALIVE_MS"] = c.keep_alive;
    if (c.start_delay) environment["BRELLIX_TEST_START_DELAY_SECONDS"] = c.start_delay;
    const auto overrides = read_timer_overrides([&environment](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second;
    });
    const std::string label = std::string(c.keep_alive ? c.keep_alive : "unset") + " / " +
                              (c.start_delay ? c.start_delay : "unset");
    EXPECT_EQ(overrides.events_keep_alive, c.expected_keep_alive) << label;
    EXPECT_EQ(overrides.first_run_delay, c.expected_start_delay) << label;
    EXPECT_EQ(overrides.line, c.expected_line) << label;
  }
}

}  // namespace
}  // namespace brellix::entry
