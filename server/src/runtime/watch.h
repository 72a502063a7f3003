// Watch value: one current value that many tasks observe (the shutdown
// signal, a listener's stop signal, a terminal's backpressure signal). Each
// receiver remembers the version it has seen; `changed()` completes when a
// newer value is sent, or reports SenderGone once every sender is destroyed.
// Senders and receivers are copyable handles, usable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/byte_lock.h"
#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

enum class WatchError : std::uint8_t { SenderGone };

namespace detail {

// Lock: `mutex` guards everything; wakers are woken under it. `version` and
// `senders` are also readable without it, so that a receiver polling an
// unchanged watch (every wait of every session polls the stop signal) takes
// no lock shared by all of them. Every session keeps one for its close
// signal for as long as it lives: the lock is a byte, held only around
// short steps.
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  ByteLock mutex;
  T value;
  std::atomic<std::uint64_t> version{0};
  // 32 bits each, so that the two share a word: every terminal keeps one.
  std::atomic<std::uint32_t> senders{1};
  std::uint32_t receivers = 1;
  WakerList wakers;
};

// One receiver's standing place among the wakers of a watch that several
// receivers share: registered once, at the receiver's first such wait, and
// pointed at each wait's own waker in turn, so that a wait arms and disarms
// under the receiver's own lock instead of the watch's. Woken under the
// watch's lock. Every session keeps one on the stop signal for as long as it
// lives, hence the one-byte lock.
class WatchForwarder final : public WakeTarget {
 public:
  void wake() noexcept override {
    std::lock_guard lock(lock_);
    if (target_) target_->wake();
  }
  void point_at(Waker target) {
    Waker replaced;
    std::lock_guard lock(lock_);
    replaced = std::exchange(target_, std::move(target));
  }

 private:
  ByteLock lock_;
  Waker target_;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->wakers.wake_all();
  }

  // Stores the value and tells every receiver, even when it equals the old one.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->version.fetch_add(1, std::memory_order_acq_rel);
    state_->wakers.wake_all();
  }

  // Lets `modify` change the value in place; receivers are told only when it
  // answers true.
  template <typename Modify>
  bool send_if_modified(Modify&& modify) {
    std::lock_guard lock(state_->mutex);
    if (!modify(state_->value)) return false;
    state_->version.fetch_add(1, std::memory_order_acq_rel);
    state_->wakers.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  // A copy has seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        seen_(other.seen_),
        forwarder_(std::move(other.forwarder_)),
        waker_id_(std::exchange(other.waker_id_, 0)) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    std::swap(forwarder_, other.forwarder_);
    std::swap(waker_id_, other.waker_id_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (waker_id_ != 0) state_->wakers.remove(waker_id_);
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version.load(std::memory_order_relaxed);
    return state_->value;
  }

  // Whether a value newer than the seen one exists; SenderGone once every
  // sender is gone and nothing new is left to see.
  std::expected<bool, WatchError> has_changed() const {
    std::lock_guard lock(state_->mutex);
    if (state_->version.load(std::memory_order_relaxed) != seen_) return true;
    if (state_->senders.load(std::memory_order_relaxed) == 0) return std::unexpected(WatchError::SenderGone);
    return false;
  }

  // A select source: ready with success when a newer value exists (which it
  // marks seen; read it with borrow), or with SenderGone.
  class Source {
   public:
    explicit Source(WatchReceiver& receiver) : receiver_(&receiver) {}
    Source(Source&& other) noexcept : receiver_(other.receiver_), armed_(std::exchange(other.armed_, false)) {}
    ~Source() { disarm(); }

    std::optional<std::expected<void, WatchError>> try_take() {
      auto& state = *receiver_->state_;
      std::optional<std::expected<void, WatchError>> item;
      // Nothing new and a sender left: the usual answer, without the lock.
      if (state.version.load(std::memory_order_acquire) == receiver_->seen_ &&
          state.senders.load(std::memory_order_acquire) != 0) {
        return item;
      }
      std::lock_guard lock(state.mutex);
      const std::uint64_t version = state.version.load(std::memory_order_relaxed);
      if (version != receiver_->seen_) {
        receiver_->seen_ = version;
        item.emplace();
      } else if (state.senders.load(std::memory_order_relaxed) == 0) {
        item.emplace(std::unexpect, WatchError::SenderGone);
      }
      return item;
    }
    void arm(const Waker& waker) {
      if (armed_) return;
      armed_ = true;
      receiver_->stand_by(waker);
    }
    void disarm() {
      if (!armed_) return;
      armed_ = false;
      receiver_->step_aside();
    }

   private:
    WatchReceiver* receiver_;
    bool armed_ = false;
  };

  Source changed_source() { return Source(*this); }

  Awaitable<std::expected<void, WatchError>> changed() { return wait_for(changed_source()); }

 private:
  // The receiver of a watch that has no other (a terminal's close signal)
  // puts the wait's waker among the watch's wakers itself: no one else takes
  // that watch's lock to wait, and no forwarder block is kept for it. A
  // receiver of a shared watch (a stop signal) points its standing place at
  // `waker`, taking the place among the watch's wakers at its first wait, and
  // keeps the forwarder from then on.
  void stand_by(const Waker& waker) {
    if (!forwarder_) {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 1) {
        waker_id_ = state_->wakers.add(waker);
        return;
      }
    }
    if (!forwarder_) forwarder_ = std::make_shared<detail::WatchForwarder>();
    forwarder_->point_at(waker);
    if (waker_id_ == 0) {
      std::lock_guard lock(state_->mutex);
      waker_id_ = state_->wakers.add(forwarder_);
    }
  }

  // Ends the wait that stand_by began.
  void step_aside() {
    if (forwarder_) {
      forwarder_->point_at(nullptr);
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->wakers.remove(waker_id_);
    waker_id_ = 0;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
  // Set once the receiver has waited on a shared watch.
  std::shared_ptr<detail::WatchForwarder> forwarder_;
  // Among the watch's wakers, 0 for none (ids start at 1): the forwarder's
  // place once there is a forwarder, else the current wait's waker.
  WakerList::Id waker_id_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version.load(std::memory_order_relaxed));
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace brellix::runtime
