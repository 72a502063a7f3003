#include "testkit/manual_clock.h"

namespace brellix::testing {

class ManualClock::Registration final : public runtime::TimerRegistration::Handle {
 public:
  Registration(std::weak_ptr<State> state, runtime::SteadyTime deadline, std::uint64_t id)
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
  runtime::SteadyTime deadline_;
  std::uint64_t id_;
};

// The steady clock starts well away from its epoch so that tests may
// subtract durations from "now" freely.
ManualClock::ManualClock(runtime::SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->steady_now = runtime::SteadyTime(std::chrono::hours(1000));
  state_->system_now = system_start;
}

runtime::SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady_now;
}

runtime::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

runtime::TimerRegistration ManualClock::schedule(runtime::SteadyTime deadline, runtime::Waker waker) {
  std::lock_guard lock(state_->mutex);
  if (deadline <= state_->steady_now) {
    waker->wake();
    return runtime::TimerRegistration();
  }
  std::uint64_t id = ++state_->last_id;
  state_->timers.emplace(deadline, std::make_pair(id, std::move(waker)));
  state_->timers_changed.notify_all();
  return runtime::TimerRegistration(std::make_unique<Registration>(state_, deadline, id));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(state_->mutex);
  state_->steady_now += std::chrono::duration_cast<runtime::SteadyTime::duration>(by);
  state_->system_now += std::chrono::duration_cast<runtime::SystemTime::duration>(by);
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
  return state_->timers_changed.wait_for(lock, real_timeout, [&] { return state_->timers.size() >= count; });
}

bool ManualClock::wait_for_timer_due_within(std::chrono::nanoseconds within,
                                            std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->timers_changed.wait_for(lock, real_timeout, [&] {
    return !state_->timers.empty() &&
           state_->timers.begin()->first <=
               state_->steady_now + std::chrono::duration_cast<runtime::SteadyTime::duration>(within);
  });
}

}  // namespace brellix::testing
