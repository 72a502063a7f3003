// The authentication revision guard as the account stores take it: every
// store write that changes a user's rights or credentials holds the
// handle's authentication revision clock from before its "BEGIN IMMEDIATE"
// until after its COMMIT or ROLLBACK, so such writes run one at a time and
// readers of the clock see a change in progress (an odd value).
// A hold keeps the clock's mutex locked: release it on the thread that took
// it, and never hold it across an await.
#pragma once

#include <cstdint>
#include <mutex>

#include "persistence/main_database.h"

namespace brellix::persistence {

class AuthRevisionHold {
 public:
  AuthRevisionHold(AuthRevisionHold&& other) noexcept
      : clock_(std::exchange(other.clock_, nullptr)), lock_(std::move(other.lock_)), value_(other.value_) {}
  AuthRevisionHold& operator=(AuthRevisionHold&&) = delete;
  AuthRevisionHold(const AuthRevisionHold&) = delete;
  AuthRevisionHold& operator=(const AuthRevisionHold&) = delete;
  // Sets the value taken + 2 and unlocks, after success and failure alike.
  ~AuthRevisionHold();

 private:
  friend PersistenceResult<AuthRevisionHold> hold_auth_revision_clock(const MainDatabase& database);
  AuthRevisionHold(AuthRevisionClock& clock, std::unique_lock<std::mutex> lock, std::uint64_t value)
      : clock_(&clock), lock_(std::move(lock)), value_(value) {}

  AuthRevisionClock* clock_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t value_ = 0;
};

// Moves the clock from an even v to v + 1 and keeps it locked;
// AuthRevisionClockExhausted for an odd v or v = 2^64 - 2.
PersistenceResult<AuthRevisionHold> hold_auth_revision_clock(const MainDatabase& database);

}  // namespace brellix::persistence
