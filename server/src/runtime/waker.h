// Wakers: how a waiting task learns that one of the things it waits on may
// have become ready. Every primitive of the runtime kit (queues, one-shots,
// watches, semaphores, task sets, timers, buffered readers) keeps the wakers
// of its waiters and wakes them when its state changes; a waiter then polls
// again. A wake is only a hint: waiters always re-check the state.
// Thread-safety: `wake()` may be called from any thread, with or without the
// waking primitive's lock held; it never runs the woken task inline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace brellix::runtime {

class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

using Waker = std::shared_ptr<WakeTarget>;

// The registered wakers of one primitive. Not synchronised: the owning
// primitive guards it with its own lock.
class WakerList {
 public:
  using Id = std::uint64_t;

  Id add(Waker waker) {
    Id id = ++last_id_;
    entries_.emplace_back(id, std::move(waker));
    return id;
  }

  void remove(Id id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        entries_.erase(it);
        return;
      }
    }
  }

  void wake_all() const noexcept {
    for (const auto& entry : entries_) entry.second->wake();
  }

  bool empty() const { return entries_.empty(); }

 private:
  Id last_id_ = 0;
  std::vector<std::pair<Id, Waker>> entries_;
};

// A waker for plain threads (blocking receives and acquires): the thread
// sleeps on a condition variable until woken.
class ThreadWaker final : public WakeTarget {
 public:
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }

  // Blocks until woken since the last wait; consumes the wake.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace brellix::runtime
