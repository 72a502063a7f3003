// The registry's locks: a mutex around a value that is poisoned for good when
// a holder's critical section ends by an exception, and that knows its place
// in the lock order. Outermost first:
//   admission lock < privileged-change lock < registry lock < lifecycle-sink
//   lock < remote-user table mutex (a link's collision batch reads the
//   table while it holds the registry lock; nothing takes a registry lock
//   under the table mutex); the user-egress tables last, each on its own.
// Debug builds check on every acquisition that the thread holds no lock of
// the same or a later rank, and abort with the two ranks otherwise.
// Critical sections are short, so a taker that finds the lock held tries it
// again for a moment before it sleeps: a lock released within that moment
// costs neither thread a futex call (the sleep and the wake).
// Safe on any thread; guards are short-lived and belong to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace brellix::registry {

enum class LockRank : std::uint8_t {
  Admission = 10,
  PrivilegedChange = 20,
  Registry = 30,
  LifecycleSink = 40,
  RemoteUsers = 45,
  EgressTable = 50,
};

namespace lock_order {
// Whether taking `rank` now would break the order on this thread.
bool violates(LockRank rank);
void note_acquired(LockRank rank);
void note_released(LockRank rank);
// Aborts with both ranks named when taking `rank` breaks the order.
void check(LockRank rank);
}  // namespace lock_order

#ifdef NDEBUG
inline constexpr bool kCheckLockOrder = false;
#else
inline constexpr bool kCheckLockOrder = true;
#endif

struct Poisoned {};

template <typename T, LockRank Rank>
class OrderedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Ends the critical section early.
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      lock_.unlock();
      if constexpr (kCheckLockOrder) lock_order::note_released(Rank);
      owner_ = nullptr;
    }

    // Waits on `signal` for at most `limit`, the lock released meanwhile;
    // false when the lock was poisoned while it waited.
    bool wait_for(std::condition_variable& signal, std::chrono::milliseconds limit) {
      signal.wait_for(lock_, limit);
      return !owner_->poisoned_;
    }

   private:
    friend class OrderedMutex;
    // Takes the lock: a few tries while it is held, then a wait.
    explicit Guard(OrderedMutex& owner)
        : owner_(&owner), lock_(owner.mutex_, std::defer_lock), exceptions_(std::uncaught_exceptions()) {
      for (int attempt = 0; attempt < kSpinTries; ++attempt) {
        if (lock_.try_lock()) return;
        pause();
      }
      lock_.lock();
    }

    static constexpr int kSpinTries = 64;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
      __builtin_ia32_pause();
#endif
    }

    OrderedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  OrderedMutex() = default;
  template <typename... Args>
  explicit OrderedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::expected<Guard, Poisoned> lock() {
    if constexpr (kCheckLockOrder) lock_order::check(Rank);
    Guard guard(*this);
    if constexpr (kCheckLockOrder) lock_order::note_acquired(Rank);
    if (poisoned_) {
      guard.release();
      return std::unexpected(Poisoned{});
    }
    return guard;
  }

  // Marks the lock poisoned (for tests of the poisoned paths).
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

struct NoData {};

}  // namespace brellix::registry
