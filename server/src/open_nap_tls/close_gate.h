// The server-wide cap on connections kept open after their connection task
// has ended (a refused login lingering, a TLS connection sending its
// close_notify). They hold no connection permit, so without a cap a client
// that reconnects quickly could pile them up until descriptors run out.
// The cap follows the connection permit pool's capacity. Safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

}  // namespace brellix::open_nap_tls
