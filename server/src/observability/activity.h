// Activity counters of the running server: totals, recorded maxima and the
// per-minute histories of the last day that the statistics replies, the MOTD
// variables and the administration documents read; and the wallop dispatch
// counters. One block per service, shared by `shared_ptr`; every counter is
// an atomic read and changed without locks from any thread. The minute
// histories take their own short lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brellix::observability {

// Adds without wrapping: the sum stops at the largest value.
void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount);

// Raises `counter` to `value` when that is larger (compare-and-swap);
// answers whether it did.
bool raise_max(std::atomic<std::uint64_t>& counter, std::uint64_t value);

// A ring of per-minute counts over the last day. `add` goes to the current
// minute; `advance` closes it and starts the next one, dropping the oldest.
// Lock: `mutex_`, held only inside each call.
class MinuteHistory {
 public:
  static constexpr std::size_t kSlots = 1440;

  void add(std::uint64_t amount);
  void advance();
  // The count of the last complete minute (0 before the first advance).
  std::uint64_t last_minute() const;
  // The sum of every slot, the current minute included (saturating).
  std::uint64_t last_day() const;

 private:
  mutable std::mutex mutex_;
  std::array<std::uint64_t, kSlots> slots_{};
  std::size_t current_ = 0;
  std::size_t complete_ = 0;
};

struct ActivityCounters {
  std::atomic<std::uint64_t> searches{0};
  std::atomic<std::uint64_t> browses{0};
  std::atomic<std::uint64_t> searches_with_results{0};
  std::atomic<std::uint64_t> search_results_delivered{0};
  std::atomic<std::uint64_t> browse_entries_delivered{0};
  std::atomic<std::uint64_t> transfers_accepted{0};
  std::atomic<std::uint64_t> logins{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> transmitted_bytes{0};
  // Connections that opened on the OpenNap ports with a first frame: those
  // of clients and those of other servers (links and guild peerings),
  // counted there directly.
  std::atomic<std::uint64_t> connections_local{0};
  std::atomic<std::uint64_t> connections_remote{0};
  std::atomic<std::uint64_t> transfers_remote{0};
  std::atomic<std::uint64_t> searches_remote{0};

  // Only ever raised.
  std::atomic<std::uint64_t> peak_local_shared_bytes{0};
  std::atomic<std::uint64_t> peak_network_users{0};
  std::atomic<std::uint64_t> peak_network_files{0};
  std::atomic<std::uint64_t> peak_network_bytes{0};
  std::atomic<std::uint64_t> online_users_peak{0};
  std::atomic<std::uint64_t> committed_files_peak{0};

  MinuteHistory received_bytes_minutes;
  MinuteHistory transmitted_bytes_minutes;
  MinuteHistory login_minutes;
  MinuteHistory search_minutes;
  MinuteHistory browse_minutes;
  MinuteHistory transfer_minutes;

  // Each adds to its total and reaches the current minute at once. The byte
  // totals have no adder: every connection counts its reads and writes into
  // `received_bytes` and `transmitted_bytes` directly (relaxed, once per
  // read or write), and those totals, like the local accepted transfers,
  // reach their minutes when the activity tick closes one (with what the
  // total gained since the last close).
  void add_login();
  void add_search(bool remote);
  void add_browse();
  void add_transfer_accepted(bool remote);

  // Raises the peaks of the statistics commands.
  void record_stats_peaks(std::uint64_t users, std::uint64_t files, std::uint64_t bytes);

  // Moves all six minute histories on by one minute (the activity tick).
  void advance_minute();
};

// The wallop dispatch counters, reported by the log health and the
// unregistered-audit wallop status.
struct WallopDispatchCounters {
  std::atomic<std::uint64_t> wallop_registry_snapshot_failed{0};
  std::atomic<std::uint64_t> wallop_dispatch_degraded{0};
  std::atomic<std::uint64_t> wallop_dispatch_attempted{0};
  std::atomic<std::uint64_t> wallop_dispatch_enqueued{0};
  std::atomic<std::uint64_t> wallop_dispatch_stale{0};
  std::atomic<std::uint64_t> wallop_dispatch_full{0};
  std::atomic<std::uint64_t> wallop_dispatch_closed{0};

  struct Delivery {
    std::uint64_t attempted = 0;
    std::uint64_t enqueued = 0;
    std::uint64_t stale = 0;
    std::uint64_t full = 0;
    std::uint64_t closed = 0;
    bool degraded = false;
  };

  void count_snapshot_failure();
  void add_delivery(const Delivery& delivery);
};

}  // namespace brellix::observability
