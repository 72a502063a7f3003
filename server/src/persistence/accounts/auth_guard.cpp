#include "persistence/accounts/auth_guard.h"

#include <limits>

namespace brellix::persistence {

AuthRevisionHold::~AuthRevisionHold() {
  if (clock_ == nullptr) return;
  clock_->value = value_ + 1;
  lock_.unlock();
}

PersistenceResult<AuthRevisionHold> hold_auth_revision_clock(const MainDatabase& database) {
  AuthRevisionClock& clock = *database.auth_revision_clock;
  std::unique_lock lock(clock.mutex);
  const std::uint64_t value = clock.value;
  if (value % 2 == 1 || value == std::numeric_limits<std::uint64_t>::max() - 1) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::AuthRevisionClockExhausted));
  }
  clock.value = value + 1;
  return AuthRevisionHold(clock, std::move(lock), value + 1);
}

}  // namespace brellix::persistence
