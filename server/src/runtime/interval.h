// A periodic schedule on the `Clock` interface: the first tick is due at once, each
// later one a period after the one before. What a late tick does to the
// schedule is the caller's choice: `CatchUp` keeps the grid (the ticks that
// were missed complete one after another until the schedule is met again),
// `Delay` moves it (the next tick comes a full period after the late one).
// One owner; not safe to share between tasks.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/timer.h"

namespace brellix::runtime {

enum class MissedTicks : std::uint8_t { CatchUp, Delay };

class Interval {
 public:
  // kept alive by: the scheduler or the test that owns the clock
  Interval(Clock& clock, SteadyTime::duration period, MissedTicks missed)
      : clock_(&clock), period_(period <= SteadyTime::duration::zero() ? SteadyTime::duration(1) : period),
        missed_(missed), next_(clock.now()) {}

  // When the next tick is due.
  SteadyTime deadline() const { return next_; }
  // A select source ready when the next tick is due; call `consume` when it wins.
  DeadlineSource source() const { return DeadlineSource(*clock_, next_); }

  // Takes the tick that is due and moves the schedule.
  void consume() {
    const SteadyTime now = clock_->now();
    if (missed_ == MissedTicks::Delay && now > next_) {
      next_ = now + period_;
    } else {
      next_ += period_;
    }
  }

  // Waits for the next tick and takes it.
  Awaitable<void> tick() {
    co_await sleep_until(*clock_, next_);
    consume();
  }

  SteadyTime::duration period() const { return period_; }

 private:
  Clock* clock_;
  SteadyTime::duration period_;
  MissedTicks missed_;
  SteadyTime next_;
};

}  // namespace brellix::runtime
