// The registry lock's reader-writer form: an `OrderedMutex` (same rank
// checks, same poisoning, same guard) that also hands out read guards, so
// that the lookups on every private message and channel line run side by
// side instead of queueing behind one another.
// Writers are preferred: a waiting writer holds back new readers, so a
// stream of lookups cannot starve logins and logouts. Neither side may be
// taken again by a thread that already holds it (the rank check refuses it
// in debug builds). A read guard gives const access only; a reader leaves
// the value as it found it, so a read section that ends by an exception does
// not poison the lock.
// Safe on any thread; guards are short-lived and belong to one thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "registry/ordered_mutex.h"

namespace brellix::registry {

// A shared mutex whose waiting writers go before new readers.
class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

template <typename T, LockRank Rank>
class SharedOrderedMutex {
 public:
  // Exclusive access, as `OrderedMutex::Guard`.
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
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      lock_.unlock();
      if constexpr (kCheckLockOrder) lock_order::note_released(Rank);
      owner_ = nullptr;
    }

    // Waits on `signal` for at most `limit`, the lock released meanwhile;
    // false when the lock was poisoned while it waited.
    bool wait_for(std::condition_variable_any& signal, std::chrono::milliseconds limit) {
      signal.wait_for(lock_, limit);
      return !owner_->poisoned_.load(std::memory_order_relaxed);
    }

   private:
    friend class SharedOrderedMutex;
    explicit Guard(SharedOrderedMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    SharedOrderedMutex* owner_;
    std::unique_lock<WriterPreferringSharedMutex> lock_;
    int exceptions_;
  };

  // Shared, read-only access.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { release(); }

    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    void release() {
      if (!owner_) return;
      lock_.unlock();
      if constexpr (kCheckLockOrder) lock_order::note_released(Rank);
      owner_ = nullptr;
    }

   private:
    friend class SharedOrderedMutex;
    explicit ReadGuard(SharedOrderedMutex& owner) : owner_(&owner), lock_(owner.mutex_) {}

    SharedOrderedMutex* owner_;
    std::shared_lock<WriterPreferringSharedMutex> lock_;
  };

  SharedOrderedMutex() = default;

  std::expected<Guard, Poisoned> lock() {
    if constexpr (kCheckLockOrder) lock_order::check(Rank);
    Guard guard(*this);
    if constexpr (kCheckLockOrder) lock_order::note_acquired(Rank);
    if (poisoned_.load(std::memory_order_relaxed)) {
      guard.release();
      return std::unexpected(Poisoned{});
    }
    return guard;
  }

  std::expected<ReadGuard, Poisoned> lock_shared() {
    if constexpr (kCheckLockOrder) lock_order::check(Rank);
    ReadGuard guard(*this);
    if constexpr (kCheckLockOrder) lock_order::note_acquired(Rank);
    if (poisoned_.load(std::memory_order_relaxed)) {
      guard.release();
      return std::unexpected(Poisoned{});
    }
    return guard;
  }

  // Marks the lock poisoned (for tests of the poisoned paths).
  void poison() {
    std::unique_lock lock(mutex_);
    poisoned_.store(true, std::memory_order_relaxed);
  }

 private:
  WriterPreferringSharedMutex mutex_;
  // Written under the exclusive lock; read under either side.
  std::atomic<bool> poisoned_ = false;
  T value_{};
};

}  // namespace brellix::registry
