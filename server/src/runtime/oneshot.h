// One-shot channel: one value from one sender to one receiver, e.g. the reply
// to a session command. The receiver learns when the sender was dropped
// without a value. Sender and receiver may live on different threads.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

enum class OneshotError : std::uint8_t { NotReady, SenderDropped, ReceiverGone, AlreadyReceived };

namespace detail {

// Lock: `mutex` guards everything here; wakers are woken under it.
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool received = false;
  WakerList receiver_wakers;
};

// Under the state's lock: the value, or why there is none.
template <typename T>
std::expected<T, OneshotError> take_oneshot(OneshotState<T>& state) {
  if (state.value) {
    T value = std::move(*state.value);
    state.value.reset();
    state.received = true;
    return value;
  }
  if (state.received) return std::unexpected(OneshotError::AlreadyReceived);
  if (!state.sender_alive) return std::unexpected(OneshotError::SenderDropped);
  return std::unexpected(OneshotError::NotReady);
}

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value. Fails with ReceiverGone (the value is dropped) when
  // the receiver no longer exists. The sender is spent either way.
  std::expected<void, OneshotError> send(T value) {
    auto state = std::move(state_);
    if (!state) return std::unexpected(OneshotError::ReceiverGone);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(OneshotError::ReceiverGone);
    state->value.emplace(std::move(value));
    state->receiver_wakers.wake_all();
    return {};
  }

  // True when the receiver was dropped (a reply would be thrown away).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    // The lock ends before `state` does: this may be the last owner.
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->receiver_wakers.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or NotReady, SenderDropped, AlreadyReceived.
  std::expected<T, OneshotError> try_receive() {
    std::lock_guard lock(state_->mutex);
    return detail::take_oneshot(*state_);
  }

  // A select source whose item is the value or SenderDropped/AlreadyReceived.
  using Source = ReceiverSource<detail::OneshotState<T>, T, OneshotError, OneshotError::NotReady,
                                &detail::take_oneshot<T>>;
  Source source() { return Source(*state_); }

  Awaitable<std::expected<T, OneshotError>> receive() { return wait_for(source()); }

  // For plain threads only.
  std::expected<T, OneshotError> blocking_receive() { return blocking_wait_for(source()); }

 private:
  void drop() {
    if (!state_) return;
    std::optional<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      discarded = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace brellix::runtime
