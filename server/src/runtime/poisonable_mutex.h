// A mutex around a value whose holder can fail: when a critical section ends
// by an exception (the guard is destroyed during stack unwinding), the value
// may be half-changed, so the mutex is marked poisoned and every later lock
// answers LockPoisoned instead of the value. Callers map that onto their own
// texts ("session registry lock is poisoned", ...). `lock_ignoring_poison`
// is for readers that can live with a half-changed value.
// Safe on any thread; guards are held briefly and never across a wait.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace brellix::runtime {

struct LockPoisoned {};

inline std::string_view describe(LockPoisoned) { return "lock is poisoned"; }

template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  std::expected<Guard, LockPoisoned> lock() {
    Guard guard(*this);
    if (poisoned_) {
      guard.owner_ = nullptr;  // an unwinding caller must not be blamed twice
      return std::unexpected(LockPoisoned{});
    }
    return guard;
  }

  Guard lock_ignoring_poison() { return Guard(*this); }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

// The read-write form: many readers or one writer. Only a writer that ends
// by an exception poisons it; readers cannot change the value.
template <typename T>
class PoisonableSharedMutex {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableSharedMutex;
    explicit ReadGuard(PoisonableSharedMutex& owner) : owner_(&owner), lock_(owner.mutex_) {}
    PoisonableSharedMutex* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableSharedMutex;
    explicit WriteGuard(PoisonableSharedMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonableSharedMutex* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  PoisonableSharedMutex() = default;
  explicit PoisonableSharedMutex(T value) : value_(std::move(value)) {}

  // `poisoned_` is written only under the exclusive lock, so a reader holding
  // the shared lock may read it.
  std::expected<ReadGuard, LockPoisoned> read() {
    ReadGuard guard(*this);
    if (poisoned_) return std::unexpected(LockPoisoned{});
    return guard;
  }

  std::expected<WriteGuard, LockPoisoned> write() {
    WriteGuard guard(*this);
    if (poisoned_) {
      guard.owner_ = nullptr;
      return std::unexpected(LockPoisoned{});
    }
    return guard;
  }

  ReadGuard read_ignoring_poison() { return ReadGuard(*this); }

 private:
  std::shared_mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace brellix::runtime
