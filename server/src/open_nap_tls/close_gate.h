// The server-wide cap on connections kept open after their connection task
// has ended (a refused login lingering, a TLS connection sending its
// close_notify). They hold no connection permit, so without a cap a client
// that reconnects quickly could pile them up until descriptors run out.
// The cap follows the connection permit pool's capacity. Safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brellix::open_nap_tls {

class DetachedCloseGate : public std::enable_shared_from_this<DetachedCloseGate> {
 public:
  explicit DetachedCloseGate(std::uint64_t capacity) : capacity_(capacity) {}

  // Held while a detached close runs; leaving gives the place back.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<DetachedCloseGate> gate) : gate_(std::move(gate)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept = default;
    ~Ticket() {
      if (gate_) gate_->held_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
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
// Lock: `mutex_` guards the fields and every close through `close_now`.
class LingerHold {
 public:
  explicit LingerHold(std::function<void()> close_now) : close_now_(std::move(close_now)) {}

  // Called by the connection task once the session has returned.
  void admit(const std::shared_ptr<DetachedCloseGate>& gate) {
    std::lock_guard lock(mutex_);
    if (closed_ || !gate) return;
    ticket_ = gate->try_enter();
    if (ticket_) return;
    closed_ = true;
    close_now_();
  }

  // For the stream's own close: runs `close` under the hold's lock unless
  // the hold already closed the stream.
  template <typename Close>
  void close_once(Close&& close) {
    std::lock_guard lock(mutex_);
    bool was_open = !closed_;
    closed_ = true;
    ticket_.reset();
    if (was_open) close();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<DetachedCloseGate::Ticket> ticket_;
  std::function<void()> close_now_;
};

}  // namespace brellix::open_nap_tls
