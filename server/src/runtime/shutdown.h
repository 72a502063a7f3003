// The shutdown signal: one shared boolean watch value that every long-running
// task observes; it turns from false to true once. Console control signals
// (SIGINT, SIGTERM and SIGHUP here) raise it through a `ControlSignals`
// source, which tests replace with one they trigger by hand.
// Everything here is safe on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/watch.h"

namespace brellix::runtime {

class ShutdownSignal {
 public:
  ShutdownSignal();

  // false -> true; later calls change nothing and wake nobody.
  void raise();

  // A receiver that has seen the current value. A receiver that outlives
  // every ShutdownSignal copy sees SenderGone, which counts as shutdown too.
  WatchReceiver<bool> subscribe() const;

 private:
  WatchSender<bool> sender_;
};

// Where console control signals come from.
class ControlSignals {
 public:
  virtual ~ControlSignals() = default;
  // Calls `on_signal` (on some runtime thread) for every control signal from
  // now until destruction. Called once.
  virtual void start(std::function<void()> on_signal) = 0;
};

// The process's SIGINT, SIGTERM and SIGHUP, caught on the given executor
// from `start` until destruction (which restores their default handling).
class SystemControlSignals final : public ControlSignals {
 public:
  explicit SystemControlSignals(boost::asio::any_io_executor executor);
  ~SystemControlSignals() override;

  void start(std::function<void()> on_signal) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Raises `shutdown` on the first control signal from `signals`.
void raise_on_control_signal(ControlSignals& signals, ShutdownSignal shutdown);

}  // namespace brellix::runtime
