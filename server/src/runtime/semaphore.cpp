#include "runtime/semaphore.h"

#include <algorithm>
#include <mutex>

namespace brellix::runtime {

namespace detail {

// Lock: `mutex` guards everything; wakers are woken under it.
// Invariant: a free permit is either in `available` or granted to a waiter
// in turn; `available` is 0 while an ungranted waiter in turn is queued.
// Waiters for a free permit are never granted one: they are woken while
// `available` is not 0.
struct SemaphoreState {
  struct Waiter {
    std::uint64_t id;
    Waker waker;
    bool granted = false;
    bool free_permit = false;
  };

  std::mutex mutex;
  std::uint64_t available = 0;
  std::uint64_t shrink_debt = 0;
  bool closed = false;
  std::deque<Waiter> waiters;
  std::uint64_t last_waiter_id = 0;

  // Routes returned or added permits: shrink debt first, then waiters in
  // turn in arrival order, then the free count, of which the waiters for a
  // free permit are told.
  void put_back(std::uint64_t count) {
    std::uint64_t absorbed = std::min(count, shrink_debt);
    shrink_debt -= absorbed;
    count -= absorbed;
    for (auto& waiter : waiters) {
      if (count == 0) break;
      if (waiter.granted || waiter.free_permit || closed) continue;
      waiter.granted = true;
      --count;
      waiter.waker->wake();
    }
    available = std::min(Semaphore::kMaxPermits, available + std::min(count, Semaphore::kMaxPermits));
    if (count == 0 || closed) return;
    for (auto& waiter : waiters) {
      if (waiter.free_permit) waiter.waker->wake();
    }
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->put_back(1);
  }
  state_.reset();
}

std::expected<Semaphore, SemaphoreError> Semaphore::create(std::uint64_t permits) {
  if (permits > kMaxPermits) return std::unexpected(SemaphoreError::TooManyPermits);
  auto state = std::make_shared<detail::SemaphoreState>();
  state->available = permits;
  return Semaphore(std::move(state));
}

std::uint64_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::uint64_t Semaphore::pending_shrink() const {
  std::lock_guard lock(state_->mutex);
  return state_->shrink_debt;
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::expected<SemaphorePermit, SemaphoreError> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(SemaphoreError::Closed);
  if (state_->available == 0) return std::unexpected(SemaphoreError::NoPermits);
  --state_->available;
  return SemaphorePermit(state_);
}

void Semaphore::add_permits(std::uint64_t count) {
  std::lock_guard lock(state_->mutex);
  state_->put_back(count);
}

std::uint64_t Semaphore::shrink(std::uint64_t count) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t removed = std::min(count, state_->available);
  state_->available -= removed;
  state_->shrink_debt += count - removed;
  return removed;
}

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  std::uint64_t returned = 0;
  for (auto& waiter : state_->waiters) {
    if (waiter.granted) {
      waiter.granted = false;
      ++returned;
    }
    waiter.waker->wake();
  }
  // Returned grants pay an owed shrink first, like every returning permit.
  state_->put_back(returned);
}

Semaphore::Source::Source(Source&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, std::nullopt)), free_permit_(other.free_permit_) {}

std::optional<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::Source::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::expected<SemaphorePermit, SemaphoreError>(std::unexpect, SemaphoreError::Closed);
  if (!id_) {
    if (state_->available == 0) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
  }
  for (auto it = state_->waiters.begin(); it != state_->waiters.end(); ++it) {
    if (it->id != *id_) continue;
    if (it->free_permit) {
      if (state_->available == 0) return std::nullopt;
      --state_->available;
    } else if (!it->granted) {
      return std::nullopt;
    }
    state_->waiters.erase(it);
    id_.reset();
    return SemaphorePermit(state_);
  }
  return std::nullopt;
}

void Semaphore::Source::arm(const Waker& waker) {
  if (id_) return;
  std::lock_guard lock(state_->mutex);
  id_ = ++state_->last_waiter_id;
  state_->waiters.push_back({*id_, waker, false, free_permit_});
  // A waiter for a free permit looks again after arming (every wait does).
  if (!free_permit_ && state_->available > 0 && !state_->closed) {
    --state_->available;
    state_->put_back(1);
  }
}

void Semaphore::Source::disarm() {
  if (!id_ || !state_) return;
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->waiters.begin(); it != state_->waiters.end(); ++it) {
    if (it->id != *id_) continue;
    bool granted = it->granted;
    state_->waiters.erase(it);
    if (granted) state_->put_back(1);
    break;
  }
  id_.reset();
}

}  // namespace brellix::runtime
