// ConnectionPermitPool: the server-wide bound on simultaneous OpenNap
// connections, one permit per open connection task, shared by every
// listener. Saved settings resize it; the accept loop takes permits without
// waiting and counts the connections it refused. It also caps the
// connections kept open after their task has ended (lingering refusals and
// TLS close_notify), at the same capacity.
// Thread-safety: any thread. The capacity mutex is a leaf: nothing else is
// locked while it is held, and it is never held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "open_nap_tls/close_gate.h"
#include "runtime/byte_lock.h"
#include "runtime/semaphore.h"

namespace brellix::listener {

struct PermitPoolTooLarge {
  std::uint64_t requested = 0;
  std::uint64_t largest = 0;
};

class ConnectionPermitPool {
 public:
  static constexpr std::uint64_t kLargestCapacity = runtime::Semaphore::kMaxPermits;

  // Capacity 0 is no pool (no limit): a null pointer.
  static std::expected<std::shared_ptr<ConnectionPermitPool>, PermitPoolTooLarge> create(std::uint64_t capacity);

  // A permit without waiting, or nothing when none is free.
  std::optional<runtime::SemaphorePermit> try_acquire();

  // Ignored unless 1 <= capacity <= kLargestCapacity. Growing adds permits at
  // once; shrinking removes the free ones at once and the rest as they come
  // back. Open connections are never closed by a resize.
  void resize(std::uint64_t capacity);

  std::uint64_t available_permits() const { return semaphore_.available_permits(); }
  // Whether a shrink still waits for permits to come back.
  bool shrink_pending() const { return semaphore_.pending_shrink() > 0; }

  // Connections refused for lack of a permit since start.
  std::uint64_t refused_connections() const { return refused_.load(std::memory_order_relaxed); }
  void count_refused() { refused_.fetch_add(1, std::memory_order_relaxed); }

  const std::shared_ptr<open_nap_tls::DetachedCloseGate>& close_gate() const { return close_gate_; }

 private:
  friend struct ConnectionPermitPoolTesting;  // the tests' reader of the capacity
  ConnectionPermitPool(runtime::Semaphore semaphore, std::uint64_t capacity);

  runtime::Semaphore semaphore_;
  mutable std::mutex capacity_mutex_;
  std::uint64_t capacity_;  // guarded by capacity_mutex_
  std::atomic<std::uint64_t> refused_{0};
  std::shared_ptr<open_nap_tls::DetachedCloseGate> close_gate_;
};

// One connection's permit, shared by the connection's tail, which gives it
// back when the connection ends, and by its place under the pre-login cap,
// through which an eviction hands it on to a newer connection.
// Thread-safety: any thread; `mutex_` guards the permit and is a leaf (taken
// under the pre-login cap's mutex, never the other way round). Every
// connection keeps one for as long as it lives, so the lock is a byte.
class HeldPermit {
 public:
  explicit HeldPermit(runtime::SemaphorePermit permit) : permit_(std::move(permit)) {}

  // The permit, now no longer this connection's; nothing once taken or given back.
  std::optional<runtime::SemaphorePermit> take();
  // Gives the permit back to its pool, unless it was taken.
  void release();

 private:
  // The lock last, so that the connection's tail, which keeps one, may put
  // small fields of its own in the room after it.
  runtime::SemaphorePermit permit_;  // guarded by mutex_
  runtime::ByteLock mutex_;
};

}  // namespace brellix::listener
