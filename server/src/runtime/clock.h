// The clock interface: every timer and every reading of the time in network code
// goes through a `Clock`, so that tests can run a 60-second timer or a
// 180-second silence in microseconds on a clock of their own.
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

class DeadlineTable;

// The real clocks; timers run on one of the given I/O contexts, which must
// outlive every registration: the scheduling thread's own when it runs one of
// them (its timer then fires without crossing threads), else the first. The
// deadlines of one context share one table and one Asio timer set for the
// earliest of them, so that a registration costs one small block and a
// dropped one leaves nothing behind to run.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(std::vector<boost::asio::io_context*> contexts);
  ~SystemClock() override;

  SteadyTime now() const override;
  SystemTime system_now() const override;
  TimerRegistration schedule(SteadyTime deadline, Waker waker) override;

  // Marks `context` as the one the calling thread runs (null: none); for
  // the scheduler's worker threads.
  static void set_thread_context(boost::asio::io_context* context);

 private:
  std::vector<boost::asio::io_context*> contexts_;
  // One per context, in the same order; each is kept by its context too.
  std::vector<std::shared_ptr<DeadlineTable>> tables_;
};

}  // namespace brellix::runtime
