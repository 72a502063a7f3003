// The manual clock: a `runtime::Clock` that moves only when a test advances
// it, so that a 60-second timer or a 180-second silence runs in microseconds.
// Timers fire during `advance`, on the advancing thread (the woken tasks then
// run on their own executors). Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/clock.h"

namespace brellix::testing {

class ManualClock final : public runtime::Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr runtime::SystemTime kDefaultSystemStart{std::chrono::seconds(1'704'067'200)};

  explicit ManualClock(runtime::SystemTime system_start = kDefaultSystemStart);

  runtime::SteadyTime now() const override;
  runtime::SystemTime system_now() const override;
  runtime::TimerRegistration schedule(runtime::SteadyTime deadline, runtime::Waker waker) override;

  // Moves both clocks forward and fires every timer that is then due.
  void advance(std::chrono::nanoseconds by);

  // Timers scheduled and neither fired nor cancelled.
  std::size_t pending_timers() const;

  // Blocks the calling thread until at least `count` timers are pending, or
  // `real_timeout` of real time has passed; answers whether they are. Lets a
  // test advance the clock only once a task is really waiting on it.
  bool wait_for_timers(std::size_t count, std::chrono::milliseconds real_timeout) const;

  // Blocks until a pending timer is due no later than `within` after the
  // clock's now, or `real_timeout` of real time has passed; answers whether
  // one is. Shows that a task has put a sooner wait in place of a later one,
  // which a count of pending timers cannot.
  bool wait_for_timer_due_within(std::chrono::nanoseconds within, std::chrono::milliseconds real_timeout) const;

 private:
  class Registration;
  struct State {
    mutable std::mutex mutex;  // guards every member below
    mutable std::condition_variable timers_changed;
    runtime::SteadyTime steady_now;
    runtime::SystemTime system_now;
    std::uint64_t last_id = 0;
    std::multimap<runtime::SteadyTime, std::pair<std::uint64_t, runtime::Waker>> timers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace brellix::testing
