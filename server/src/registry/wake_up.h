// A wake-up channel of capacity one: a pending flag that one waiting thread
// consumes. A send while a wake-up is pending is Full (nothing is lost: the
// pending one still wakes the thread); once the receiver is gone it is Closed.
// Shared by the senders and the one receiving thread; safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace brellix::registry {

class WakeUpChannel {
 public:
  enum class Sent : std::uint8_t { Delivered, Full, Closed };

  Sent send() {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return Sent::Closed;
    if (pending_) return Sent::Full;
    pending_ = true;
    signal_.notify_all();
    return Sent::Delivered;
  }

  // Waits until a wake-up is pending (and consumes it) or `limit` passes;
  // true when woken.
  bool wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    bool woken = signal_.wait_for(lock, limit, [this] { return pending_; });
    pending_ = false;
    return woken;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [this] { return pending_; });
    pending_ = false;
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool pending_ = false;
  bool receiver_alive_ = true;
};

}  // namespace brellix::registry
