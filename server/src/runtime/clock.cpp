#include "runtime/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace {

// Owns the asio timer until its wait completes; dropping the registration
// cancels the wait, whose handler then wakes nobody. The timer and the waker
// it is to wake share one block, which the wait's handler keeps.
class SteadyTimerHandle final : public TimerRegistration::Handle {
 public:
  SteadyTimerHandle(boost::asio::io_context& context, SteadyTime deadline, Waker waker)
      : state_(std::make_shared<State>(context, deadline, std::move(waker))) {
    state_->timer.async_wait([state = state_](const boost::system::error_code& error) {
      if (error) return;
      Waker waker;
      {
        std::lock_guard lock(state->mutex);
        waker = std::move(state->waker);
      }
      if (waker) waker->wake();
    });
  }

  ~SteadyTimerHandle() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->waker.reset();
    }
    state_->timer.cancel();
  }

 private:
  struct State {
    State(boost::asio::io_context& context, SteadyTime deadline, Waker armed)
        : timer(context, deadline), waker(std::move(armed)) {}
    boost::asio::steady_timer timer;
    std::mutex mutex;  // guards waker
    Waker waker;
  };

  std::shared_ptr<State> state_;
};

}  // namespace

SteadyTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

namespace {
thread_local boost::asio::io_context* thread_context = nullptr;
}  // namespace

void SystemClock::set_thread_context(boost::asio::io_context* context) { thread_context = context; }

boost::asio::io_context* current_worker_context() { return thread_context; }

TimerRegistration SystemClock::schedule(SteadyTime deadline, Waker waker) {
  boost::asio::io_context* context = contexts_.front();
  if (thread_context != nullptr && thread_context != context) {
    for (auto* candidate : contexts_) {
      if (candidate == thread_context) {
        context = candidate;
        break;
      }
    }
  }
  return TimerRegistration(std::make_unique<SteadyTimerHandle>(*context, deadline, std::move(waker)));
}

}  // namespace brellix::runtime
