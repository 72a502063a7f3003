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

  void request() {
    requested_.store(true, std::memory_order_release);
    if (raise_stop_) raise_stop_();
  }
  bool requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  std::function<void()> raise_stop_;
  std::atomic<bool> requested_{false};
};

}  // namespace brellix::platform
