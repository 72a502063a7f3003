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
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// The select source of a channel's receiving end, over a state with a
// `mutex` and its `receiver_wakers`. `Take` runs under the mutex and answers
// the next item, or `NotReady` while there is nothing to take yet. The
// source is a view: the receiving end outlives it.
template <typename State, typename T, typename E, E NotReady, std::expected<T, E> (*Take)(State&)>
class ReceiverSource {
 public:
  explicit ReceiverSource(State& state) : state_(&state) {}
  ReceiverSource(ReceiverSource&& other) noexcept : state_(other.state_), id_(std::exchange(other.id_, std::nullopt)) {}
  ReceiverSource& operator=(ReceiverSource&&) = delete;
  ~ReceiverSource() { disarm(); }

  std::optional<std::expected<T, E>> try_take() {
    std::lock_guard lock(state_->mutex);
    auto result = Take(*state_);
    if (!result && result.error() == NotReady) return std::nullopt;
    return result;
  }
  void arm(const Waker& waker) {
    if (id_) return;
    std::lock_guard lock(state_->mutex);
    id_ = state_->receiver_wakers.add(waker);
  }
  void disarm() {
    if (!id_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_wakers.remove(*id_);
    id_.reset();
  }

 private:
  State* state_;
  std::optional<WakerList::Id> id_;
};

}  // namespace brellix::runtime
