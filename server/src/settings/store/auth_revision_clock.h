// The administrator authentication revision clock: taking and releasing the
// process-wide counter (persistence::AuthRevisionClock, created at 0 with the
// main-database handle) that every change of an account or of the
// administrator credential holds while it writes. An even value means nobody
// holds it; a holder carries the odd value.
// Lock order, everywhere: take the clock first, then "BEGIN IMMEDIATE"; release
// it after COMMIT or ROLLBACK.
// Thread-safety: a held clock keeps the clock's mutex locked; it must be
// released (or destroyed) on the thread that took it, and never held across
// an await.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "persistence/main_database.h"

namespace brellix::settings {

class HeldAuthRevisionClock {
 public:
  HeldAuthRevisionClock(HeldAuthRevisionClock&& other) noexcept;
  HeldAuthRevisionClock& operator=(HeldAuthRevisionClock&&) = delete;
  HeldAuthRevisionClock(const HeldAuthRevisionClock&) = delete;
  HeldAuthRevisionClock& operator=(const HeldAuthRevisionClock&) = delete;
  // Releases the clock when still held, so a holder that fails or unwinds
  // still leaves it even.
  ~HeldAuthRevisionClock();

  // The odd value this holder carries.
  std::uint64_t value() const { return value_; }
  // Stores value + 1 and unlocks. Idempotent.
  void release();

 private:
  friend std::expected<HeldAuthRevisionClock, persistence::PersistenceError> advance_auth_revision_clock(
      persistence::AuthRevisionClock& clock);
  HeldAuthRevisionClock(persistence::AuthRevisionClock& clock, std::unique_lock<std::mutex> lock,
                        std::uint64_t value)
      : clock_(&clock), lock_(std::move(lock)), value_(value) {}

  persistence::AuthRevisionClock* clock_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t value_ = 0;
};

// Locks the clock and moves it from v to v + 1. An odd v, or v + 1 equal to
// the largest 64-bit value, unlocks and answers AuthRevisionClockExhausted
// ("administrator authentication revision clock is exhausted").
std::expected<HeldAuthRevisionClock, persistence::PersistenceError> advance_auth_revision_clock(
    persistence::AuthRevisionClock& clock);

// The same on a handle's clock.
std::expected<HeldAuthRevisionClock, persistence::PersistenceError> advance_auth_revision_clock(
    const persistence::MainDatabase& database);

}  // namespace brellix::settings
