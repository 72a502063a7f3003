// A lock of one byte, for the small blocks that every connection keeps for
// as long as it lives, where a mutex (40 bytes) would be most of the block:
// a session's wake signal, a thread's standing place on the stop signal, its
// linger hold. Held only around short steps; waiters sleep on the byte
// rather than spin. BasicLockable: std::lock_guard and std::unique_lock
// take it.
//
// The byte says whether anyone may be asleep on the lock, and only then
// does an unlock wake. The sleep of a one-byte atomic goes through the
// standard library's table of waiters, which a few buckets share among all
// addresses: an unlock that woke whenever its bucket had a sleeper made a
// system call for every lock that hashed next to one held elsewhere.
#pragma once

#include <atomic>
#include <cstdint>

namespace brellix::runtime {

class ByteLock {
 public:
  void lock() noexcept {
    std::uint8_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended(seen);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }

 private:
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kWaitedFor = 2;

  // Taken while contended, the lock stays marked as waited for: the thread
  // cannot tell whether others still sleep, so its unlock wakes one.
  void lock_contended(std::uint8_t seen) noexcept {
    if (seen != kWaitedFor) seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWaitedFor, std::memory_order_relaxed);
      seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
    }
  }

  std::atomic<std::uint8_t> state_{kFree};
};

}  // namespace brellix::runtime
