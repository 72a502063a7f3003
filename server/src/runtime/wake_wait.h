// The wait of a WakeSignal as a plain asynchronous operation, for a task that
// stays parked in it for long (a quiet client session):
//   co_await runtime::WakeWait(signal);
// parks the awaiting frame itself. `WakeSignal::wait` returns an awaitable
// instead, whose own frame (about 150 bytes) is parked above the task's for
// as long as the wait lasts; this form has none. Both are the same wait: one
// pending wake at most, woken from any thread, batched by a WakeBatch,
// resumed through a post to the task's own executor, cancelled through the
// task's cancellation slot (ending in `operation_aborted`), and destroyed
// with the other parked waits at the context's stop.
// Used by the session engine; the select's waits go through WakeSignal::wait,
// which is this operation taken as an awaitable.
// The signal must outlive the wait (the awaiting task owns it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "runtime/select.h"

namespace brellix::runtime {

// The waiting task's completion handler, type-erased; it is always invoked
// through a post to the task's executor, which it answers from the handler
// itself: a parked state keeps no copy of the executor beside the handler.
class WaitHandler {
 public:
  WaitHandler() = default;
  WaitHandler(std::nullptr_t) {}  // NOLINT: implicit, as a function's empty value is
  template <typename Handler>
  static WaitHandler of(Handler handler) {
    WaitHandler erased;
    erased.held_ = std::make_unique<Holder<Handler>>(std::move(handler));
    return erased;
  }

  explicit operator bool() const { return held_ != nullptr; }
  // The handler's associated executor; only on a non-empty handler.
  boost::asio::any_io_executor executor() const { return held_->executor(); }
  void operator()(boost::system::error_code error) && {
    auto held = std::move(held_);
    held->invoke(error);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual void invoke(boost::system::error_code error) = 0;
  };
  template <typename Handler>
  struct Holder final : Base {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    boost::asio::any_io_executor executor() const override { return boost::asio::get_associated_executor(handler); }
    void invoke(boost::system::error_code error) override { std::move(handler)(error); }
    Handler handler;
  };
  std::unique_ptr<Base> held_;
};

// Starts a wait on `signal` for `handler`: completes it (through a post) at
// once when a wake is pending, else parks it until the next wake, or until a
// cancellation through `slot` (when connected) ends it as aborted.
void start_wake_wait(WakeSignal& signal, boost::asio::cancellation_slot slot, WaitHandler handler);

// Ends the wait parked on `signal`, if one is, as aborted (through a post),
// as a cancellation through its slot would: for a waiter that cancels its
// wait itself rather than through a slot, which would keep a handler's
// block for as long as the wait lasts. On the waiting task's executor.
void cancel_wake_wait(WakeSignal& signal);

class WakeWait {
 public:
  // kept alive by: the awaiting task, which owns the signal
  explicit WakeWait(WakeSignal& signal) : signal_(&signal) {}

  // Constrained, so that a call with anything but a token (the awaitable
  // frame probes for callables of its own) is no candidate.
  template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
  auto operator()(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(Initiation{signal_}, token);
  }

 private:
  // A named type on purpose: GCC 12 loses a reference count of a capturing
  // lambda created as a temporary inside a co_await expression
  // (`co_await async_initiate(<lambda>, ...)`), so initiations passed to
  // co_await are written as structs.
  struct Initiation {
    WakeSignal* signal;
    template <typename Handler>
    void operator()(Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      start_wake_wait(*signal, slot, WaitHandler::of(std::move(handler)));
    }
  };
  WakeSignal* signal_;
};

}  // namespace brellix::runtime
