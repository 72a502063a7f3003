// A select source around another that shows from outside when the wait using
// it has gone to sleep: the wait armed it and then found it empty, so what
// comes next can only reach the wait through its waker. For tests whose case
// is a wait that sleeps with nothing ready.
// Owned by the one task that waits on it; `asleep` may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "runtime/waker.h"

namespace brellix::testing {

template <typename Inner>
class WatchedSource {
 public:
  WatchedSource(Inner inner, std::shared_ptr<std::atomic<bool>> asleep)
      : inner_(std::move(inner)), asleep_(std::move(asleep)) {}

  auto try_take() {
    auto item = inner_.try_take();
    if (item) {
      asleep_->store(false);
    } else if (armed_) {
      asleep_->store(true);
    }
    return item;
  }
  void arm(const runtime::Waker& waker) {
    inner_.arm(waker);
    armed_ = true;
  }
  void disarm() {
    inner_.disarm();
    armed_ = false;
  }

 private:
  Inner inner_;
  std::shared_ptr<std::atomic<bool>> asleep_;
  bool armed_ = false;
};

}  // namespace brellix::testing
