#include "runtime/bulk_turn.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace brellix::runtime {

namespace asio = boost::asio;

namespace {

// Lets one waiting coroutine go on, on its own executor.
using Waiter = std::move_only_function<void()>;

// The waiters of one context, in arrival order. While any waits, one pass
// handler is queued on the context; it lets the first waiter go on and, when
// more wait, queues itself again behind everything that is ready by then.
class BulkLane final : public asio::execution_context::service {
 public:
  using key_type = BulkLane;
  static inline asio::execution_context::id id;
  explicit BulkLane(asio::execution_context& context) : service(context) {}

  void wait(const asio::any_io_executor& executor, Waiter waiter) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(std::move(waiter));
    if (pass_queued_) return;
    pass_queued_ = true;
    lock.unlock();
    queue_pass(executor);
  }

 private:
  void queue_pass(const asio::any_io_executor& executor) {
    asio::post(executor, [this, executor] { pass(executor); });
  }

  void pass(const asio::any_io_executor& executor) {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
      pass_queued_ = false;
      return;
    }
    Waiter next = std::move(waiting_.front());
    waiting_.pop_front();
    const bool more = !waiting_.empty();
    pass_queued_ = more;
    lock.unlock();
    // The next pass is queued before this waiter runs, so that what the
    // waiter queues comes after it and everything ready now comes before.
    if (more) queue_pass(executor);
    next();
  }

  void shutdown() override {
    std::deque<Waiter> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(waiting_);
    }
  }

  std::mutex mutex_;  // guards waiting_ and pass_queued_
  std::deque<Waiter> waiting_;
  bool pass_queued_ = false;
};

// Puts the awaiting coroutine's handler into the lane. Not a coroutine of
// its own: the handler goes straight into the lane when the caller awaits.
struct EnterLane {
  BulkLane* lane;
  asio::any_io_executor executor;

  template <typename Handler>
  void operator()(Handler handler) const {
    lane->wait(executor, [handler = std::move(handler)]() mutable {
      auto own = asio::get_associated_executor(handler);
      asio::dispatch(own, std::move(handler));
    });
  }
};

}  // namespace

Awaitable<void> bulk_turn(asio::any_io_executor executor) {
  auto& lane = asio::use_service<BulkLane>(asio::query(executor, asio::execution::context));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(EnterLane{&lane, std::move(executor)},
                                                                     asio::use_awaitable);
}

}  // namespace brellix::runtime
