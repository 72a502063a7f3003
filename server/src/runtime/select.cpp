#include "runtime/select.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace brellix::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

// The waiting task's completion handler, type-erased; it is always invoked
// through a post to the task's executor, so its associated executor need not
// survive the erasure.
using WaitHandler = std::move_only_function<void(error_code)>;

namespace {

// Whether wakes from other threads may still post to one execution context.
// A wake that resumes a parked task holds `mutex` shared from before it takes
// the task's handler until its post is done; the scheduler's stop takes it
// exclusively to close the gate, so that no post can reach the context once
// it is being destroyed. A wake that finds the gate closed leaves the task
// parked, for the stop to discard.
struct WakeGate {
  std::shared_mutex mutex;
  bool open = true;  // guarded by mutex
};

}  // namespace

// Lock: `mutex` guards `woken`, `handler`, `executor` and `gate`; under it
// only the registry's lock and the executor's own queue lock are taken. A
// gate's lock, when needed, is taken before it.
struct WakeSignal::Impl {
  std::mutex mutex;
  bool woken = false;
  WaitHandler handler;
  asio::any_io_executor executor;
  std::shared_ptr<WakeGate> gate;  // set with `handler`
};

namespace {

// The waits of one execution context that are parked in a WakeSignal rather
// than in the context's own queues. When the context shuts down, their
// handlers (and with them the suspended tasks) are destroyed, exactly as the
// context destroys its own pending operations.
// Lock: `mutex` guards `parked`; it is taken under a WakeSignal's lock, never
// the other way round (shutdown collects first, then takes each signal's).
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context)
      : service(context), gate_(std::make_shared<WakeGate>()) {}

  const std::shared_ptr<WakeGate>& gate() const { return gate_; }

  // Waits for every wake that is posting to the context, then turns later
  // ones away.
  void close_gate() {
    std::unique_lock lock(gate_->mutex);
    gate_->open = false;
  }

  void park(const std::shared_ptr<WakeSignal::Impl>& impl) {
    std::lock_guard lock(mutex_);
    parked_[impl.get()] = impl;
  }
  void unpark(WakeSignal::Impl* impl) {
    std::lock_guard lock(mutex_);
    parked_.erase(impl);
  }

  void shutdown() override { discard(); }

  std::size_t discard() {
    std::vector<std::shared_ptr<WakeSignal::Impl>> parked;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, weak] : parked_) {
        if (auto impl = weak.lock()) parked.push_back(std::move(impl));
      }
      parked_.clear();
    }
    for (auto& impl : parked) {
      WaitHandler handler;
      {
        std::lock_guard lock(impl->mutex);
        handler = std::exchange(impl->handler, nullptr);
        impl->executor = asio::any_io_executor();
        impl->gate.reset();
      }
      handler = nullptr;  // destroys the suspended task, outside every lock
    }
    return parked.size();
  }

 private:
  const std::shared_ptr<WakeGate> gate_;
  std::mutex mutex_;
  std::unordered_map<WakeSignal::Impl*, std::weak_ptr<WakeSignal::Impl>> parked_;
};

ParkedWaits& parked_waits(const asio::any_io_executor& executor) {
  return asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
}

}  // namespace

std::size_t discard_parked_waits(asio::execution_context& context) {
  return asio::use_service<ParkedWaits>(context).discard();
}

void refuse_foreign_wakes(asio::execution_context& context) {
  asio::use_service<ParkedWaits>(context).close_gate();
}

namespace {

// Completion is always posted to the waiting task's executor, so a wake never
// resumes the waiter inside the waker's call (which may hold another lock).
void complete_later(const asio::any_io_executor& executor, WaitHandler handler, error_code error) {
  asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

template <typename Handler>
WaitHandler wrap(Handler handler) {
  return [handler = std::move(handler)](error_code error) mutable { std::move(handler)(error); };
}

}  // namespace

WakeSignal::WakeSignal() : impl_(std::make_shared<Impl>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::wake() noexcept {
  std::shared_ptr<WakeGate> gate;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->handler) {
      impl_->woken = true;
      return;
    }
    gate = impl_->gate;
  }
  // The gate is held until the post is done: the context cannot go away
  // under it.
  std::shared_lock gate_lock(gate->mutex);
  WaitHandler handler;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->handler || impl_->gate != gate || !gate->open) {
      impl_->woken = true;
      return;
    }
    handler = std::exchange(impl_->handler, nullptr);
    executor = std::exchange(impl_->executor, asio::any_io_executor());
    impl_->gate.reset();
    parked_waits(executor).unpark(impl_.get());
  }
  complete_later(executor, std::move(handler), error_code());
}

namespace {

// Started by the waiting task, on its own executor. A named type on purpose:
// GCC 12 loses a reference count of a capturing lambda created as a temporary
// inside a co_await expression (`co_await async_initiate(<lambda>, ...)`), so
// initiations passed to co_await are written as structs.
struct WaitInitiation {
  std::shared_ptr<WakeSignal::Impl> impl;
  asio::any_io_executor executor;

  template <typename Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(impl->mutex);
    if (impl->woken) {
      impl->woken = false;
      lock.unlock();
      complete_later(executor, wrap(std::move(handler)), error_code());
      return;
    }
    if (slot.is_connected()) {
      // The cancellation handler outlives this wait in the slot until the
      // task's next operation replaces it, so it holds the state weakly. It
      // stays in the slot while the task is parked: the executor comes from
      // the state (set while a handler waits), not from a copy of its own.
      std::weak_ptr<WakeSignal::Impl> weak = impl;
      slot.assign([weak](asio::cancellation_type) {
        auto impl = weak.lock();
        if (!impl) return;
        WaitHandler pending;
        asio::any_io_executor executor;
        {
          std::lock_guard inner(impl->mutex);
          pending = std::exchange(impl->handler, nullptr);
          if (pending) {
            executor = std::exchange(impl->executor, asio::any_io_executor());
            impl->gate.reset();
            parked_waits(executor).unpark(impl.get());
          }
        }
        if (pending) complete_later(executor, std::move(pending), asio::error::operation_aborted);
      });
    }
    auto& registry = parked_waits(executor);
    impl->handler = wrap(std::move(handler));
    impl->executor = executor;
    impl->gate = registry.gate();
    registry.park(impl);
  }
};

}  // namespace

// Not a coroutine itself: the returned operation starts when awaited.
Awaitable<void> WakeSignal::wait(asio::any_io_executor executor) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(WaitInitiation{impl_, executor},
                                                                               asio::use_awaitable);
}

}  // namespace brellix::runtime
