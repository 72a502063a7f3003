// A restart of the server process, asked for by the administration or an
// operator command: it marks the request and raises the process's stop
// request, so the whole stop sequence runs and the data-root lock is
// released before the main function starts the new copy (or exits with the
// restart exit code for an outside launcher). Safe on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace brellix::platform {

class RestartRequest {
 public:
  explicit RestartRequest(std::function<void()> raise_stop) : raise_stop_(std::move(raise_stop)) {}

  // True for the first request; a later one changes nothing.
  bool request() {
    if (requested_.exchange(true, std::memory_order_acq_rel)) return false;
    if (raise_stop_) raise_stop_();
    return true;
  }
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  std::function<void()> raise_stop_;
  std::atomic<bool> requested_{false};
};

}  // namespace brellix::platform
