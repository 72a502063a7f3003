// The periodic schedule on the manual clock: the first tick at once, and
// what a late tick does to the grid under catch-up and under delay.
#include "runtime/interval.h"
#include "testkit/manual_clock.h"

#include <gtest/gtest.h>

namespace brellix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(IntervalTest, FirstTickAtOnceThenOnePeriodApart) {
  brellix::testing::ManualClock clock;
  const SteadyTime start = clock.now();
  Interval interval(clock, 60s, MissedTicks::CatchUp);
  EXPECT_EQ(interval.deadline(), start);
  interval.consume();
  EXPECT_EQ(interval.deadline(), start + 60s);
}

TEST(IntervalTest, LateTicksCatchUpOrMoveTheSchedule) {
  struct Case {
    MissedTicks missed;
    std::chrono::seconds late_by;
    // Deadlines after the late tick and after the one that follows it.
    std::chrono::seconds next;
    std::chrono::seconds after;
  };
  const Case cases[] = {
      // Catch up: the missed ticks at 120 and 180 are due at once, one after the other.
      {MissedTicks::CatchUp, 150s, 120s, 180s},
      // Delay: the next tick a full period after the late one (taken at 210).
      {MissedTicks::Delay, 150s, 270s, 330s},
      // A tick on time moves the grid by one period either way.
      {MissedTicks::Delay, 0s, 120s, 180s},
  };
  for (const auto& c : cases) {
    brellix::testing::ManualClock clock;
    const SteadyTime start = clock.now();
    Interval interval(clock, 60s, c.missed);
    interval.consume();  // the first tick, at 0
    clock.advance(60s + c.late_by);
    interval.consume();  // the tick due at 60, taken at 60 + late_by
    EXPECT_EQ(interval.deadline(), start + c.next);
    interval.consume();
    EXPECT_EQ(interval.deadline(), start + c.after);
  }
}

}  // namespace
}  // namespace brellix::runtime
