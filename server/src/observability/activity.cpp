#include "observability/activity.h"

#include <limits>

namespace brellix::observability {

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - current;
    const std::uint64_t next = amount > room ? std::numeric_limits<std::uint64_t>::max() : current + amount;
    if (next == current) return;
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

bool raise_max(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (value > current) {
    if (counter.compare_exchange_weak(current, value, std::memory_order_relaxed)) return true;
  }
  return false;
}

namespace {

std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void MinuteHistory::add(std::uint64_t amount) {
  std::lock_guard lock(mutex_);
  slots_[current_] = add_saturated(slots_[current_], amount);
}

void MinuteHistory::advance() {
  std::lock_guard lock(mutex_);
  current_ = (current_ + 1) % kSlots;
  slots_[current_] = 0;
  if (complete_ < kSlots - 1) ++complete_;
}

std::uint64_t MinuteHistory::last_minute() const {
  std::lock_guard lock(mutex_);
  if (complete_ == 0) return 0;
  return slots_[(current_ + kSlots - 1) % kSlots];
}

std::uint64_t MinuteHistory::last_day() const {
  std::lock_guard lock(mutex_);
  std::uint64_t sum = 0;
  for (auto slot : slots_) sum = add_saturated(sum, slot);
  return sum;
}

void ActivityCounters::add_login() {
  saturating_add(logins, 1);
  login_minutes.add(1);
}

void ActivityCounters::add_search(bool remote) {
  saturating_add(remote ? searches_remote : searches, 1);
  search_minutes.add(1);
}

void ActivityCounters::add_browse() {
  saturating_add(browses, 1);
  browse_minutes.add(1);
}

// The local total reaches its minute when the activity tick closes one (the
// transfer brokers count into it directly).
void ActivityCounters::add_transfer_accepted(bool remote) {
  if (!remote) {
    saturating_add(transfers_accepted, 1);
    return;
  }
  saturating_add(transfers_remote, 1);
  transfer_minutes.add(1);
}

void ActivityCounters::record_stats_peaks(std::uint64_t users, std::uint64_t files, std::uint64_t bytes) {
  raise_max(peak_network_users, users);
  raise_max(peak_network_files, files);
  raise_max(peak_network_bytes, bytes);
}

void ActivityCounters::advance_minute() {
  for (MinuteHistory* history : {&received_bytes_minutes, &transmitted_bytes_minutes, &login_minutes,
                                 &search_minutes, &browse_minutes, &transfer_minutes}) {
    history->advance();
  }
}

void WallopDispatchCounters::count_snapshot_failure() { saturating_add(wallop_registry_snapshot_failed, 1); }

void WallopDispatchCounters::add_delivery(const Delivery& delivery) {
  if (delivery.degraded) saturating_add(wallop_dispatch_degraded, 1);
  saturating_add(wallop_dispatch_attempted, delivery.attempted);
  saturating_add(wallop_dispatch_enqueued, delivery.enqueued);
  saturating_add(wallop_dispatch_stale, delivery.stale);
  saturating_add(wallop_dispatch_full, delivery.full);
  saturating_add(wallop_dispatch_closed, delivery.closed);
}

}  // namespace brellix::observability
