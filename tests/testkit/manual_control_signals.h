// A control signal source that tests trigger by hand, in place of the
// process's SIGINT, SIGTERM and SIGHUP. Safe on any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "runtime/shutdown.h"

namespace brellix::testing {

class ManualControlSignals final : public runtime::ControlSignals {
 public:
  void start(std::function<void()> on_signal) override {
    std::lock_guard lock(mutex_);
    on_signal_ = std::move(on_signal);
  }

  // Delivers one control signal; nothing happens before start.
  void deliver() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      notify = on_signal_;
    }
    if (notify) notify();
  }

 private:
  std::mutex mutex_;  // guards on_signal_
  std::function<void()> on_signal_;
};

}  // namespace brellix::testing
