// Waiting in tests on a condition instead of a fixed sleep: `wait_until`
// polls a predicate every few milliseconds until it holds or a bound runs
// out, and says which; `kQuietPeriod` is the one bound used by checks that
// prove an absence ("nothing more arrives").
// Used by any test thread; the predicate runs on the calling thread only, so
// whatever it reads must be safe to read from there (an atomic, a lock, a
// socket the caller owns).
#pragma once

#include <chrono>
#include <thread>

namespace brellix::testing {

// How often a wait looks again: short enough that a test ends a few
// milliseconds after its condition holds, long enough not to spin a core.
inline constexpr std::chrono::milliseconds kPollInterval{5};

// The default bound of a wait on something that does happen: generous, since
// a loaded machine (a sanitizer build, eight test runs at once) can stall a
// thread for seconds; a passing test never waits this long.
inline constexpr std::chrono::seconds kDefaultWaitBound{10};

// How often a wait looks again when each look sends a request to a running
// server (a search, a whois, a browse): slower, so that the looks themselves
// stay under the server's flood limits and leave it time to do the work.
inline constexpr std::chrono::milliseconds kRequestPollInterval{250};

// How long a check that something does NOT happen watches for it. Whatever
// the check guards against would follow its cause within a few scheduler
// turns (well under a millisecond on an idle machine), so a tenth of a
// second shows it without making every such test cost seconds.
inline constexpr std::chrono::milliseconds kQuietPeriod{100};

// The same for a check across a running server process, where the unwanted
// thing would also have to cross a socket or reach the process's log file:
// a handshake on loopback and a log write take tens of milliseconds, more on
// a loaded machine.
inline constexpr std::chrono::milliseconds kProcessQuietPeriod{500};

// Polls `predicate` every `interval` until it returns true or `bound` has
// passed; returns whether it held. The predicate is asked once more after
// the bound, so a condition that came true during the last interval counts.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::steady_clock::duration bound = kDefaultWaitBound,
                std::chrono::steady_clock::duration interval = kPollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(interval);
  }
  return static_cast<bool>(predicate());
}

// Watches `predicate` for `period` and returns true if it never held: the
// absence check, which ends early (false) as soon as the unwanted thing shows.
template <typename Predicate>
bool stays_false(Predicate predicate, std::chrono::steady_clock::duration period = kQuietPeriod) {
  return !wait_until(predicate, period);
}

}  // namespace brellix::testing
