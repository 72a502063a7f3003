// A lock of one byte, for the small blocks that every connection keeps for
// as long as it lives, where a mutex (40 bytes) would be most of the block:
// a session's wake signal, its standing place on the stop signal, its
// linger hold. Held only around short steps; waiters sleep on the byte
// rather than spin, and an unlock without waiters makes no system call.
// BasicLockable: std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>

namespace brellix::runtime {

class ByteLock {
 public:
  void lock() noexcept {
    while (flag_.exchange(true, std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    flag_.store(false, std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace brellix::runtime
