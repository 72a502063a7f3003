#include "runtime/clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/worker_context.h"

namespace brellix::runtime {

namespace {

// Owns the asio timer until its wait completes; dropping the registration
// cancels the wait, whose handler then wakes nobody.
class SteadyTimerHandle final : public TimerRegistration::Handle {
 public:
  SteadyTimerHandle(boost::asio::io_context& context, SteadyTime deadline, Waker waker)
      : timer_(std::make_shared<boost::asio::steady_timer>(context, deadline)),
        armed_(std::make_shared<Armed>()) {
    armed_->waker = std::move(waker);
    timer_->async_wait([timer = timer_, armed = armed_](const boost::system::error_code& error) {
      if (error) return;
      Waker waker;
      {
        std::lock_guard lock(armed->mutex);
        waker = std::move(armed->waker);
      }
      if (waker) waker->wake();
    });
  }

  ~SteadyTimerHandle() override {
    {
      std::lock_guard lock(armed_->mutex);
      armed_->waker.reset();
    }
    timer_->cancel();
  }

 private:
  struct Armed {
    std::mutex mutex;
    Waker waker;
  };

  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<Armed> armed_;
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

class ManualClock::Registration final : public TimerRegistration::Handle {
 public:
  Registration(std::weak_ptr<State> state, SteadyTime deadline, std::uint64_t id)
      : state_(std::move(state)), deadline_(deadline), id_(id) {}

  ~Registration() override {
    auto state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    auto [first, last] = state->timers.equal_range(deadline_);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id_) {
        state->timers.erase(it);
        state->timers_changed.notify_all();
        return;
      }
    }
  }

 private:
  std::weak_ptr<State> state_;
  SteadyTime deadline_;
  std::uint64_t id_;
};

// The steady clock starts well away from its epoch so that tests may
// subtract durations from "now" freely.
ManualClock::ManualClock(SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->steady_now = SteadyTime(std::chrono::hours(1000));
  state_->system_now = system_start;
}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady_now;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

TimerRegistration ManualClock::schedule(SteadyTime deadline, Waker waker) {
  std::lock_guard lock(state_->mutex);
  if (deadline <= state_->steady_now) {
    waker->wake();
    return TimerRegistration();
  }
  std::uint64_t id = ++state_->last_id;
  state_->timers.emplace(deadline, std::make_pair(id, std::move(waker)));
  state_->timers_changed.notify_all();
  return TimerRegistration(std::make_unique<Registration>(state_, deadline, id));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(state_->mutex);
  state_->steady_now += std::chrono::duration_cast<SteadyTime::duration>(by);
  state_->system_now += std::chrono::duration_cast<SystemTime::duration>(by);
  auto due_end = state_->timers.upper_bound(state_->steady_now);
  for (auto it = state_->timers.begin(); it != due_end; ++it) it->second.second->wake();
  state_->timers.erase(state_->timers.begin(), due_end);
  state_->timers_changed.notify_all();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

bool ManualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->timers_changed.wait_for(lock, real_timeout,
                                         [&] { return state_->timers.size() >= count; });
}

}  // namespace brellix::runtime
