// A select source over one asynchronous socket operation (a read of exactly
// n bytes, a whole write, a TLS handshake): the operation starts when a wait
// first arms the source and its result is kept until a wait takes it, so a
// wait that ends another way (stop signal, deadline) loses nothing. The
// operation may complete after the wait is gone: it touches only the shared
// state. Owned by one task; completions may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waker.h"

namespace brellix::listener {

template <typename R>
class OperationSource {
 public:
  using Done = std::function<void(R)>;
  using Start = std::function<void(Done)>;

  explicit OperationSource(Start start) : state_(std::make_shared<State>()), start_(std::move(start)) {}
  // Copies share one operation: a wait may take a copy while its owner keeps
  // the operation for the next wait.
  OperationSource(const OperationSource&) = default;
  OperationSource(OperationSource&& other) noexcept = default;

  std::optional<R> try_take() {
    std::lock_guard lock(state_->mutex);
    std::optional<R> result = std::move(state_->result);
    state_->result.reset();
    return result;
  }

  void arm(const runtime::Waker& waker) {
    bool start = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->waker = waker;
      if (!state_->started) {
        state_->started = true;
        start = true;
      }
    }
    if (start) {
      auto state = state_;
      start_([state](R result) {
        std::lock_guard lock(state->mutex);
        state->result.emplace(std::move(result));
        if (state->waker) state->waker->wake();
      });
    }
  }

  void disarm() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<R> result;
    bool started = false;
    runtime::Waker waker;
  };

  std::shared_ptr<State> state_;
  Start start_;
};

}  // namespace brellix::listener
