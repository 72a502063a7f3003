// The clock seam: every timer and every reading of the time in network code
// goes through a `Clock`, so that tests can run a 60-second timer or a
// 180-second silence in microseconds on a `ManualClock`.
// Production uses `SystemClock` (steady and system clocks, timers on the
// scheduler's I/O context). Both clocks are safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/waker.h"

namespace boost::asio {
class io_context;
}

namespace brellix::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

// A scheduled wake; dropping it cancels the wake if it has not fired yet.
class TimerRegistration {
 public:
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  TimerRegistration() = default;
  explicit TimerRegistration(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

  explicit operator bool() const { return handle_ != nullptr; }
  void reset() { handle_.reset(); }

 private:
  std::unique_ptr<Handle> handle_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual SystemTime system_now() const = 0;

  // Wakes `waker` once at or after `deadline` (soon, when it has already
  // passed), unless the registration is dropped first.
  virtual TimerRegistration schedule(SteadyTime deadline, Waker waker) = 0;
};

// The real clocks; timers run on one of the given I/O contexts, which must
// outlive every registration: the scheduling thread's own when it runs one of
// them (its timer then fires without crossing threads), else the first.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(boost::asio::io_context& context) : contexts_{&context} {}
  explicit SystemClock(std::vector<boost::asio::io_context*> contexts) : contexts_(std::move(contexts)) {}

  SteadyTime now() const override;
  SystemTime system_now() const override;
  TimerRegistration schedule(SteadyTime deadline, Waker waker) override;

  // Marks `context` as the one the calling thread runs (null: none); for
  // the scheduler's worker threads.
  static void set_thread_context(boost::asio::io_context* context);

 private:
  std::vector<boost::asio::io_context*> contexts_;
};

// A clock that moves only when a test advances it. Timers fire during
// `advance`, on the advancing thread (the woken tasks then run on their own
// executors).
class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z.
  static constexpr SystemTime kDefaultSystemStart{std::chrono::seconds(1'704'067'200)};

  explicit ManualClock(SystemTime system_start = kDefaultSystemStart);

  SteadyTime now() const override;
  SystemTime system_now() const override;
  TimerRegistration schedule(SteadyTime deadline, Waker waker) override;

  // Moves both clocks forward and fires every timer that is then due.
  void advance(std::chrono::nanoseconds by);

  // Timers scheduled and neither fired nor cancelled.
  std::size_t pending_timers() const;

  // Blocks the calling thread until at least `count` timers are pending, or
  // `real_timeout` of real time has passed; answers whether they are. Lets a
  // test advance the clock only once a task is really waiting on it.
  bool wait_for_timers(std::size_t count, std::chrono::milliseconds real_timeout) const;

 private:
  class Registration;
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable timers_changed;
    SteadyTime steady_now;
    SystemTime system_now;
    std::uint64_t last_id = 0;
    std::multimap<SteadyTime, std::pair<std::uint64_t, Waker>> timers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace brellix::runtime
