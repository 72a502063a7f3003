// The server-wide cap on connections kept open after their connection task
// has ended (a refused login lingering, a TLS connection sending its
// close_notify). They hold no connection permit, so without a cap a client
// that reconnects quickly could pile them up until descriptors run out.
// The cap follows the connection permit pool's capacity. Safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/byte_lock.h"

namespace brellix::open_nap_tls {

class DetachedCloseGate : public std::enable_shared_from_this<DetachedCloseGate> {
 public:
  explicit DetachedCloseGate(std::uint64_t capacity) : capacity_(capacity) {}

  // Held while a detached close runs; leaving gives the place back.
  class Ticket {
   public:
    // Holds no place.
    Ticket() = default;
    explicit Ticket(std::shared_ptr<DetachedCloseGate> gate) : gate_(std::move(gate)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        give_back();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    ~Ticket() { give_back(); }

   private:
    void give_back() {
      if (gate_) std::exchange(gate_, nullptr)->held_.fetch_sub(1, std::memory_order_acq_rel);
    }

    std::shared_ptr<DetachedCloseGate> gate_;
  };

  // A place, or nothing when the cap is reached (close at once instead).
  std::optional<Ticket> try_enter() {
    std::uint64_t held = held_.load(std::memory_order_acquire);
    for (;;) {
      if (held >= capacity_.load(std::memory_order_acquire)) return std::nullopt;
      if (held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) {
        return Ticket(shared_from_this());
      }
    }
  }

  void set_capacity(std::uint64_t capacity) { capacity_.store(capacity, std::memory_order_release); }
  std::uint64_t capacity() const { return capacity_.load(std::memory_order_acquire); }
  std::uint64_t held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> held_{0};
};

// Shared between a client stream and the connection task that handed it to
// the session: once the session has returned, a stream still open is one
// kept for a linger. `admit` then takes a place at the gate for it, or closes
// it at once beyond the cap; the stream's own close gives the place back.
// Every plain connection keeps one for as long as it lives, so it is small:
// a one-byte lock and the close as a virtual call (make_linger_hold puts the
// close function in the same block).
// Lock: `lock_` guards the fields and every close through `close_now`; it
// is held only around a close or a place taken at the gate.
class LingerHold {
 public:
  LingerHold() = default;
  LingerHold(const LingerHold&) = delete;
  LingerHold& operator=(const LingerHold&) = delete;
  virtual ~LingerHold() = default;

  // Called by the connection task once the session has returned.
  void admit(const std::shared_ptr<DetachedCloseGate>& gate) {
    std::lock_guard locked(lock_);
    if (closed_ || !gate) return;
    auto ticket = gate->try_enter();
    if (ticket) {
      ticket_ = std::move(*ticket);
      return;
    }
    closed_ = true;
    close_now();
  }

  // For the stream's own close: runs `close` under the hold's lock unless
  // the hold already closed the stream.
  template <typename Close>
  void close_once(Close&& close) {
    std::lock_guard locked(lock_);
    bool was_open = !closed_;
    closed_ = true;
    ticket_ = DetachedCloseGate::Ticket();
    if (was_open) close();
  }

 protected:
  // Closes the stream at once; called under the lock, at most once.
  virtual void close_now() = 0;

 private:
  // The ticket first and the two bytes last, so that a class made on this
  // one may put small fields of its own in the room after them.
  DetachedCloseGate::Ticket ticket_;
  runtime::ByteLock lock_;
  bool closed_ = false;
};

// A hold whose close runs `close_now` (called at most once, under the
// hold's lock).
template <typename CloseNow>
std::shared_ptr<LingerHold> make_linger_hold(CloseNow close_now) {
  class Hold final : public LingerHold {
   public:
    explicit Hold(CloseNow close) : close_(std::move(close)) {}

   protected:
    void close_now() override { close_(); }

   private:
    CloseNow close_;
  };
  return std::make_shared<Hold>(std::move(close_now));
}

}  // namespace brellix::open_nap_tls
