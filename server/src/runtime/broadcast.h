// A broadcast channel that keeps its newest `capacity` values: every
// subscriber sees each value published after it subscribed, at its own
// pace; one that falls further behind is told how many it lost and goes on
// with the oldest value still kept. Publishing never waits. The channel
// closes when it is closed or its last publisher handle is gone.
// A value published while no subscriber exists is counted but not kept:
// a later subscriber starts after it, so no one could ever read it; the
// values kept for the last subscriber go when it does.
// Thread-safety: publish and subscribe from any thread; one subscriber
// belongs to one reader. Lock: the state's `mutex`, wakers woken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/waker.h"

namespace brellix::runtime {

struct BroadcastLagged {
  std::uint64_t missed = 0;
};
struct BroadcastClosed {};

template <typename T>
using BroadcastNext = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> values;
  std::uint64_t first_index = 0;  // index of values.front()
  std::size_t subscribers = 0;    // live subscriber handles
  bool closed = false;
  WakerList wakers;
};

}  // namespace detail

template <typename T>
class BroadcastSubscriber {
 public:
  // Made by Broadcast::subscribe, which counts it under the state's lock.
  BroadcastSubscriber(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {}
  BroadcastSubscriber(BroadcastSubscriber&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastSubscriber(const BroadcastSubscriber&) = delete;
  BroadcastSubscriber& operator=(const BroadcastSubscriber&) = delete;
  BroadcastSubscriber& operator=(BroadcastSubscriber&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~BroadcastSubscriber() { leave(); }

  // The next value, the lag notice, Closed, or nothing yet.
  std::optional<BroadcastNext<T>> try_take() {
    std::lock_guard lock(state_->mutex);
    if (cursor_ < state_->first_index) {
      const std::uint64_t missed = state_->first_index - cursor_;
      cursor_ = state_->first_index;
      return BroadcastNext<T>(BroadcastLagged{missed});
    }
    if (cursor_ < state_->first_index + state_->values.size()) {
      return BroadcastNext<T>(std::in_place_index<0>, state_->values[static_cast<std::size_t>(cursor_++ - state_->first_index)]);
    }
    if (state_->closed) return BroadcastNext<T>(BroadcastClosed{});
    return std::nullopt;
  }

  // A select source over this subscriber, which must outlive it.
  class Source {
   public:
    explicit Source(BroadcastSubscriber& subscriber) : subscriber_(&subscriber) {}
    Source(Source&& other) noexcept : subscriber_(other.subscriber_), id_(std::exchange(other.id_, std::nullopt)) {}
    ~Source() { disarm(); }
    std::optional<BroadcastNext<T>> try_take() { return subscriber_->try_take(); }
    void arm(const Waker& waker) {
      if (id_) return;
      std::lock_guard lock(subscriber_->state_->mutex);
      id_ = subscriber_->state_->wakers.add(waker);
    }
    void disarm() {
      if (!id_) return;
      std::lock_guard lock(subscriber_->state_->mutex);
      subscriber_->state_->wakers.remove(*id_);
      id_.reset();
    }

   private:
    BroadcastSubscriber* subscriber_;
    std::optional<WakerList::Id> id_;
  };
  Source source() { return Source(*this); }

 private:
  // Uncounts this handle; the last one lets the kept values go.
  void leave() {
    auto state = std::move(state_);  // keeps the state, and its lock, alive to the end
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->subscribers == 0) {
      state->first_index += state->values.size();
      state->values.clear();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <typename T>
class Broadcast {
 public:
  using Subscriber = BroadcastSubscriber<T>;

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  void publish(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    if (state_->subscribers == 0) {
      ++state_->first_index;
      return;
    }
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) {
      state_->values.pop_front();
      ++state_->first_index;
    }
    state_->wakers.wake_all();
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wakers.wake_all();
  }

  // A subscriber that sees the values published from now on.
  BroadcastSubscriber<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->subscribers;
    return BroadcastSubscriber<T>(state_, state_->first_index + state_->values.size());
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace brellix::runtime
