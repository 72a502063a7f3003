// A select source over one asynchronous socket operation (a read of exactly
// n bytes, a whole write, a TLS handshake): the operation starts when a wait
// first arms the source and its result is kept until a wait takes it, so a
// wait that ends another way (stop signal, deadline) loses nothing. The
// operation may complete after the wait is gone: it touches only the shared
// state. Owned by one task; completions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waker.h"

namespace brellix::listener {

// Where an operation's completion runs. Own: in a handler of its own that
// holds no lock (a socket operation's completion), so a waiting task of the
// same worker goes on inside it, not after every handler already queued.
// Strand: inside a strand's turn, which the task must not run in; its wake
// is posted.
enum class CompletionTurn : std::uint8_t { Own, Strand };

template <typename R>
class OperationSource {
 public:
  using Done = std::function<void(R)>;
  using Start = std::function<void(Done)>;

  explicit OperationSource(Start start, CompletionTurn turn = CompletionTurn::Own)
      : state_(std::make_shared<State>()), start_(std::move(start)), turn_(turn) {}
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
      start_([state, turn = turn_](R result) {
        runtime::Waker waker;
        {
          std::lock_guard lock(state->mutex);
          state->result.emplace(std::move(result));
          waker = state->waker;
        }
        if (!waker) return;
        if (turn == CompletionTurn::Own) {
          waker->wake_here();
        } else {
          waker->wake();
        }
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
  CompletionTurn turn_ = CompletionTurn::Own;
};

}  // namespace brellix::listener
