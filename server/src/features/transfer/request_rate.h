// The transfer request-rate limiter: per key, a window of counted requests
// and a block that starts when the window's allowance is used up and ends by
// time. `check_transfer_request_rate` (keyed by the sender's name) answers
// the operator's block method; `allow_guild_transfer_request` (keyed by the
// guild peer and the requester) answers yes or no. Each has its own map.
// Entries whose window has passed and that hold no running block are
// dropped, so the maps hold only users who asked recently.
// Safe on any thread. Locks: the settings' read-write lock, released before
// the map's mutex is taken; the map mutex is held for one entry's update and
// the occasional sweep.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "settings/settings_enums.h"

namespace brellix::features {

struct TransferRequestLimit {
  bool enabled = false;
  std::uint32_t window_minutes = 3;
  std::uint32_t request_count = 60;
  std::uint32_t block_duration = 1;
  settings::TransferRequestBlockUnit block_unit = settings::TransferRequestBlockUnit::Hours;
  std::uint8_t method = 0;  // 0 block, 1 leech, 2 ban (above 2: ban)
  std::uint32_t ban_minutes = 60;
};

struct RateVerdict {
  std::uint8_t verdict = 0;  // 0 allowed, 1 block, 2 leech, 3 ban
  std::uint32_t ban_minutes = 0;
  friend bool operator==(const RateVerdict&, const RateVerdict&) = default;
};

class TransferRequestLimiter {
 public:
  explicit TransferRequestLimiter(const runtime::Clock& clock) : clock_(clock) {}

  // Takes effect at the next check; stored windows and blocks keep their
  // instants.
  void configure(const TransferRequestLimit& limit);

  RateVerdict check_transfer_request_rate(std::string_view nick, bool exempt, bool count);
  bool allow_guild_transfer_request(std::string_view peer, std::string_view nick, bool count);

  struct Entry {
    runtime::SteadyTime window_start;
    std::uint32_t count = 0;
    std::optional<runtime::SteadyTime> blocked_until;
  };
  struct Table {
    std::unordered_map<std::string, Entry> entries;
    runtime::SteadyTime last_sweep{};
  };

 private:
  friend struct TransferRequestLimiterTesting;  // the tests' reader of the entries held
  const runtime::Clock& clock_;
  std::shared_mutex settings_mutex_;
  TransferRequestLimit settings_;
  std::mutex users_mutex_;
  Table users_;
  std::mutex guild_mutex_;
  Table guild_;
};

}  // namespace brellix::features
