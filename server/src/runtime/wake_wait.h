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
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/select.h"

namespace brellix::runtime {

// The waiting task's completion handler, type-erased; it is always invoked
// through a post to the task's executor, which it answers from the handler
// itself: a parked state keeps no copy of the executor beside the handler.
// A handler of up to kRoomBytes that moves without failing (a coroutine's,
// or a task parked off its frames) is kept in the eraser's own room, so
// that a parked wait takes no block for it; a larger one is kept in a block
// of its own. Moving a handler kept in the room moves it to the new room.
class WaitHandler {
 public:
  static constexpr std::size_t kRoomBytes = 4 * sizeof(void*);
  template <typename Handler>
  static constexpr bool kKeptInRoom = sizeof(Handler) <= kRoomBytes && alignof(Handler) <= alignof(void*) &&
                                      std::is_nothrow_move_constructible_v<Handler>;

  WaitHandler() = default;
  WaitHandler(std::nullptr_t) {}  // NOLINT: implicit, as a function's empty value is
  WaitHandler(WaitHandler&& other) noexcept { take(other); }
  WaitHandler& operator=(WaitHandler&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~WaitHandler() { reset(); }

  template <typename Handler>
  static WaitHandler of(Handler handler) {
    WaitHandler erased;
    if constexpr (kKeptInRoom<Handler>) {
      std::construct_at(reinterpret_cast<Handler*>(erased.room_), std::move(handler));
      erased.ops_ = &kInRoomOps<Handler>;
    } else {
      auto held = std::make_unique<Handler>(std::move(handler));
      std::construct_at(reinterpret_cast<Handler**>(erased.room_), held.release());
      erased.ops_ = &kInBlockOps<Handler>;
    }
    return erased;
  }

  explicit operator bool() const { return ops_ != nullptr; }
  // The handler's associated executor; only on a non-empty handler.
  boost::asio::any_io_executor executor() const { return ops_->executor(room_); }
  // The handler leaves this eraser before it runs: what it frees may hold
  // the eraser.
  void operator()(boost::system::error_code error) && {
    WaitHandler held = std::move(*this);
    held.ops_->invoke(held.room_, error);
  }

 private:
  struct Ops {
    // Moves the handler in `from` to `to`, ending the one in `from`.
    void (*relocate)(std::byte* from, std::byte* to) noexcept;
    void (*destroy)(std::byte* room) noexcept;
    boost::asio::any_io_executor (*executor)(const std::byte* room);
    void (*invoke)(std::byte* room, boost::system::error_code error);
  };
  template <typename Handler>
  static Handler& in_room(std::byte* room) {
    return *std::launder(reinterpret_cast<Handler*>(room));
  }
  template <typename Handler>
  static const Handler& in_room(const std::byte* room) {
    return *std::launder(reinterpret_cast<const Handler*>(room));
  }
  template <typename Handler>
  static constexpr Ops kInRoomOps{
      [](std::byte* from, std::byte* to) noexcept {
        std::construct_at(reinterpret_cast<Handler*>(to), std::move(in_room<Handler>(from)));
        std::destroy_at(&in_room<Handler>(from));
      },
      [](std::byte* room) noexcept { std::destroy_at(&in_room<Handler>(room)); },
      [](const std::byte* room) -> boost::asio::any_io_executor {
        return boost::asio::get_associated_executor(in_room<Handler>(room));
      },
      [](std::byte* room, boost::system::error_code error) { std::move(in_room<Handler>(room))(error); },
  };
  template <typename Handler>
  static constexpr Ops kInBlockOps{
      [](std::byte* from, std::byte* to) noexcept {
        std::construct_at(reinterpret_cast<Handler**>(to), in_room<Handler*>(from));
      },
      [](std::byte* room) noexcept { delete in_room<Handler*>(room); },
      [](const std::byte* room) -> boost::asio::any_io_executor {
        return boost::asio::get_associated_executor(*in_room<Handler*>(room));
      },
      [](std::byte* room, boost::system::error_code error) { std::move(*in_room<Handler*>(room))(error); },
  };

  // Leaves `other` empty; this one is empty.
  void take(WaitHandler& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.room_, room_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(room_);
  }

  // Null when empty; else how to treat what `room_` holds: the handler, or
  // the address of its block.
  const Ops* ops_ = nullptr;
  alignas(void*) std::byte room_[kRoomBytes];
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
