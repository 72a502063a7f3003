// Counting semaphore: the server-wide connection permit pool, each listener's
// search slots, and the login-authentication gates. Permits are handed to
// waiters in arrival order (a waiter for a free permit, below, aside); a
// permit goes back when its `SemaphorePermit` is destroyed. The pool can
// grow (`add_permits`) or shrink (`shrink`), also by a number larger than
// what is free: the rest is absorbed as permits come back. A closed
// semaphore refuses every acquisition. `Semaphore` is a shared handle, safe
// on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/select.h"
#include "runtime/waker.h"

namespace brellix::runtime {

enum class SemaphoreError : std::uint8_t { NoPermits, Closed, TooManyPermits };

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  // Gives the permit back now; later calls do nothing.
  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // TooManyPermits above kMaxPermits.
  static std::expected<Semaphore, SemaphoreError> create(std::uint64_t permits);

  std::uint64_t available_permits() const;
  // Permits still to be absorbed by a shrink.
  std::uint64_t pending_shrink() const;
  bool is_closed() const;

  // NoPermits when none is free (or earlier waiters are queued), Closed.
  std::expected<SemaphorePermit, SemaphoreError> try_acquire();

  // Adds permits, first paying off a pending shrink; saturates at kMaxPermits.
  void add_permits(std::uint64_t count);

  // Removes `count` permits: the free ones now (answered), the rest as they
  // are released.
  std::uint64_t shrink(std::uint64_t count);

  // Wakes every waiter with Closed; held permits stay valid.
  void close();

  // A select source: ready with a permit once one is granted, or with Closed.
  // A granted permit that a losing wait did not claim goes to the next waiter.
  // A source for a free permit is granted none: it is woken whenever a permit
  // comes back free, takes one if one is still free when it looks, and waits
  // on otherwise. Until it looks, try_acquire may take that permit first.
  // For holders that give a permit back within the turn that took it: a
  // grant would keep a permit idle until the waiter's turn came, and under a
  // steady stream of such holders every newcomer would then find the permits
  // granted, queue, and keep them granted in its turn.
  class Source {
   public:
    explicit Source(const Semaphore& semaphore, bool free_permit = false)
        : state_(semaphore.state_), free_permit_(free_permit) {}
    Source(Source&& other) noexcept;
    ~Source() { disarm(); }

    std::optional<std::expected<SemaphorePermit, SemaphoreError>> try_take();
    void arm(const Waker& waker);
    void disarm();

   private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::optional<std::uint64_t> id_;
    bool free_permit_ = false;
  };

  Source acquire_source() const { return Source(*this); }
  Source free_permit_source() const { return Source(*this, true); }

  Awaitable<std::expected<SemaphorePermit, SemaphoreError>> acquire() const { return wait_for(acquire_source()); }
  Awaitable<std::expected<SemaphorePermit, SemaphoreError>> acquire_free() const {
    return wait_for(free_permit_source());
  }

  // For plain threads only (blocking-pool jobs).
  std::expected<SemaphorePermit, SemaphoreError> blocking_acquire() const {
    return blocking_wait_for(acquire_source());
  }

 private:
  explicit Semaphore(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace brellix::runtime
