// Shorter lengths for the few timers that the tests over the built program
// would otherwise wait out in real time: the events socket's keep-alive (and
// with it the silence limit, three keep-alives), the start delay of the
// first dynamic-DNS update, the first external-address detection and the
// first update check, the age a server link must reach before requests
// and searches go over it, the minute of the activity figures (the
// activity tick that closes each minute of the per-minute counts, and the
// process-metrics minute whose record gives the realtime view its activity
// series), and the period of the statistics push (whose setting may not go
// below 15 s).
//
// A test knob, not a setting: it is read from the process environment only
// (BRELLIX_TEST_EVENTS_KEEPALIVE_MS, BRELLIX_TEST_START_DELAY_SECONDS,
// BRELLIX_TEST_LINK_QUIET_SECONDS, BRELLIX_TEST_MINUTE_SECONDS,
// BRELLIX_TEST_STATS_PUSH_SECONDS), no
// stored setting, command-line option or administration route reaches it,
// and it can only shorten a timer, never lengthen or switch one off. The
// server names every override it applies in one start-up line, so a run
// with one is never mistaken for a normal one.
// Used by run_server while it builds the service; no shared state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brellix::entry {

inline constexpr std::chrono::milliseconds kEventsKeepAlive{15'000};
inline constexpr std::chrono::seconds kFirstRunDelay{30};
inline constexpr std::chrono::seconds kLinkQuietTime{60};
inline constexpr std::chrono::seconds kActivityMinute{60};
// The longest statistics push period the settings allow: as the longest
// push period, it shortens no stored one.
inline constexpr std::chrono::seconds kStatsPushLongest{300};

struct TimerOverrides {
  // The events socket pings this often and drops a browser silent for three
  // times as long.
  std::chrono::milliseconds events_keep_alive = kEventsKeepAlive;
  // The dynamic-DNS update loop, the external-address task and the update
  // check run first this long after the start.
  std::chrono::seconds first_run_delay = kFirstRunDelay;
  // A server link carries requests and searches once it is this old.
  std::chrono::seconds link_request_quiet_time = kLinkQuietTime;
  // The activity tick closes a minute of the per-minute counts, and the
  // process-metrics sampler hands a minute record to the metric worker
  // (and the realtime figures), this often.
  std::chrono::seconds activity_minute = kActivityMinute;
  // The statistics push runs at least this often: a longer stored period
  // gives way to it.
  std::chrono::seconds stats_push_longest = kStatsPushLongest;
  // "BRELLIX_TEST_TIMERS events_keep_alive_ms=… start_delay_s=…
  // link_quiet_s=… minute_s=… stats_push_s=…" when any differs from its
  // default; empty otherwise.
  std::string line;
};

// `lookup` answers a variable's value, or null when it is not set. A value
// that is not a whole decimal number, is out of range (keep-alive 1 to
// 15000 ms, start delay 0 to 30 s, link quiet time 0 to 60 s, minute 1 to
// 60 s, statistics push 1 to 300 s) or is empty leaves its timer as it is.
TimerOverrides read_timer_overrides(const std::function<const char*(const char*)>& lookup);

// The same over the process environment.
TimerOverrides timer_overrides_from_environment();

}  // namespace brellix::entry
