// A single wake-up: a flag that a notifier raises and the next wait takes.
// A notification while nobody waits ends the next wait at once; several
// notifications before a wait count as one. One waiter at a time is meant
// (the task or plain thread that owns the wait); notify from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/waker.h"

namespace brellix::runtime {

class Wakeup {
 public:
  Wakeup() : state_(std::make_shared<State>()) {}

  void notify() const {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
    state_->wakers.wake_all();
    state_->signal.notify_all();
  }

  // For plain threads only: waits until a notification is pending and takes
  // it.
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->signal.wait(lock, [this] { return state_->pending; });
    state_->pending = false;
  }

  // As wait, for at most `limit`; true when a notification was taken.
  bool wait_for(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(state_->mutex);
    const bool woken = state_->signal.wait_for(lock, limit, [this] { return state_->pending; });
    state_->pending = false;
    return woken;
  }

  // The select source: ready while a notification is pending, and taking
  // it clears the flag. A view: the Wakeup's state lives as long as it.
  class Source {
   public:
    explicit Source(std::shared_ptr<void> keep, void* state) : keep_(std::move(keep)), state_(state) {}
    Source(Source&& other) noexcept
        : keep_(std::move(other.keep_)), state_(other.state_), id_(std::exchange(other.id_, std::nullopt)) {}
    Source& operator=(Source&&) = delete;
    ~Source() { disarm(); }

    std::optional<std::monostate> try_take() {
      auto& state = *static_cast<State*>(state_);
      std::lock_guard lock(state.mutex);
      if (!state.pending) return std::nullopt;
      state.pending = false;
      return std::monostate{};
    }
    void arm(const Waker& waker) {
      if (id_) return;
      auto& state = *static_cast<State*>(state_);
      std::lock_guard lock(state.mutex);
      id_ = state.wakers.add(waker);
    }
    void disarm() {
      if (!id_ || !state_) return;
      auto& state = *static_cast<State*>(state_);
      std::lock_guard lock(state.mutex);
      state.wakers.remove(*id_);
      id_.reset();
    }

   private:
    std::shared_ptr<void> keep_;
    void* state_;
    std::optional<WakerList::Id> id_;
  };

  Source source() const { return Source(state_, state_.get()); }

  // Whether a notification waits to be taken (for tests and status).
  bool pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    bool pending = false;
    WakerList wakers;
    // Plain threads wait on this; tasks through Source.
    std::condition_variable signal;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brellix::runtime
