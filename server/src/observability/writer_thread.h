// The finishing handshake of a named writer thread: the thread marks itself
// done as its last step; a stopper waits for that mark with a time limit and
// joins the thread when it came in time, or leaves it detached to finish on
// its own. Internal to the observability writers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brellix::observability::detail {

class DoneFlag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Joins when the thread finished within the limit, detaches otherwise.
inline bool finish_thread(std::thread& thread, DoneFlag& done, std::chrono::milliseconds limit) {
  if (!thread.joinable()) return true;
  if (done.wait(limit)) {
    thread.join();
    return true;
  }
  thread.detach();
  return false;
}

}  // namespace brellix::observability::detail
