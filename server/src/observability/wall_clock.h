// The wall-clock reading of the observability writers: the time stamped on
// events and lines and the date that picks a daily file. It reads a runtime
// clock when given one (tests drive rotation with the manual clock) and the
// system clock otherwise. Copyable; safe from any thread while the runtime
// clock it reads lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/clock.h"

namespace brellix::observability {

class WallClock {
 public:
  WallClock() = default;
  explicit WallClock(const runtime::Clock& clock) : clock_(&clock) {}

  runtime::SystemTime now() const {
    return clock_ != nullptr ? clock_->system_now() : std::chrono::system_clock::now();
  }

 private:
  const runtime::Clock* clock_ = nullptr;
};

// Local "YYYY-MM-DD HH:MM:SS", or the UTC text of the same form when the
// local time cannot be had.
std::string format_local_timestamp(runtime::SystemTime t);
// Local "YYYYMMDD" (UTC when the local time cannot be had).
std::string format_local_date_compact(runtime::SystemTime t);
// UTC "YYYY-MM-DD" of Unix seconds.
std::string format_utc_date(std::int64_t unix_seconds);

}  // namespace brellix::observability
