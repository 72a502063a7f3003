// What the observability writer threads share: the finishing handshake (the
// thread marks itself done as its last step; a stopper waits for that mark
// with a time limit and joins the thread when it came in time, or leaves it
// detached to finish on its own) and a whole-buffer write. Internal to the
// observability writers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>

namespace brellix::observability::detail {

// How a writer thread gathers what it writes. After a batch it looks for
// more after each pause, this many times, before it sleeps until woken:
// while items keep coming the producers find it awake and wake no thread (a
// wake made under a producer's lock let the woken writer take that
// producer's core while it held the lock, and every other producer queued
// behind it). Each look costs the writer a sleep and a wake-up, which on a
// busy server take the core of a session worker: a look every four
// milliseconds keeps that to about 250 a second while items keep coming, and
// each batch takes what those milliseconds brought. An idle server stops
// looking after a tenth of a second.
inline constexpr std::chrono::microseconds kGatherPause{4000};
inline constexpr int kLingerLooks = 25;
// The most bytes of lines put in one write.
inline constexpr std::size_t kGatherBytes = 256 * 1024;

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

// Writes every byte, retrying interrupted and short writes.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace brellix::observability::detail
