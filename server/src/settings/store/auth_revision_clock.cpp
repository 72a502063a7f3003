#include "settings/store/auth_revision_clock.h"

#include <limits>
#include <utility>

namespace brellix::settings {

HeldAuthRevisionClock::HeldAuthRevisionClock(HeldAuthRevisionClock&& other) noexcept
    : clock_(std::exchange(other.clock_, nullptr)), lock_(std::move(other.lock_)), value_(other.value_) {}

HeldAuthRevisionClock::~HeldAuthRevisionClock() { release(); }

void HeldAuthRevisionClock::release() {
  if (clock_ == nullptr) return;
  clock_->value = value_ + 1;
  clock_ = nullptr;
  lock_.unlock();
}

std::expected<HeldAuthRevisionClock, persistence::PersistenceError> advance_auth_revision_clock(
    persistence::AuthRevisionClock& clock) {
  std::unique_lock lock(clock.mutex);
  const std::uint64_t value = clock.value.load();
  if (value % 2 == 1 || value + 1 == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        persistence::PersistenceError::of(persistence::PersistenceErrorKind::AuthRevisionClockExhausted));
  }
  clock.value = value + 1;
  return HeldAuthRevisionClock(clock, std::move(lock), value + 1);
}

std::expected<HeldAuthRevisionClock, persistence::PersistenceError> advance_auth_revision_clock(
    const persistence::MainDatabase& database) {
  return advance_auth_revision_clock(*database.auth_revision_clock);
}

}  // namespace brellix::settings
