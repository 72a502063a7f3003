#include "features/transfer/request_rate.h"

#include <algorithm>
#include <limits>

#include "registry/session_key.h"

namespace brellix::features {

namespace {

std::chrono::seconds block_length(const TransferRequestLimit& limit) {
  std::int64_t factor = 3600;
  switch (limit.block_unit) {
    case settings::TransferRequestBlockUnit::Minutes:
      factor = 60;
      break;
    case settings::TransferRequestBlockUnit::Hours:
      factor = 3600;
      break;
    case settings::TransferRequestBlockUnit::Days:
      factor = 86400;
      break;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(limit.block_duration) * factor);
}

RateVerdict verdict_of(const TransferRequestLimit& limit) {
  return RateVerdict{static_cast<std::uint8_t>(std::min<std::uint8_t>(limit.method, 2) + 1), limit.ban_minutes};
}

// Drops, at most once per window, the entries that would restart exactly as
// a fresh one: window passed and no block running.
void sweep(TransferRequestLimiter::Table& table, runtime::SteadyTime now, std::chrono::seconds window) {
  if (now - table.last_sweep < window) return;
  table.last_sweep = now;
  std::erase_if(table.entries, [&](const auto& item) {
    const auto& entry = item.second;
    const bool block_running = entry.blocked_until && now < *entry.blocked_until;
    return !block_running && now - entry.window_start >= window;
  });
}

enum class Step : std::uint8_t { Allowed, Blocked };

// The shared body; `exempt` only for the user map.
Step apply(TransferRequestLimiter::Table& table, const std::string& key, const TransferRequestLimit& limit,
           runtime::SteadyTime now, bool exempt, bool count) {
  const std::chrono::seconds window(static_cast<std::int64_t>(limit.window_minutes) * 60);
  sweep(table, now, window);
  auto [it, created] = table.entries.try_emplace(key, TransferRequestLimiter::Entry{now, 0, std::nullopt});
  auto& entry = it->second;
  const auto restart = [&] {
    entry.window_start = now;
    entry.count = 0;
  };
  if (exempt) {
    if (now - entry.window_start >= window) restart();
    if (count && entry.count < std::numeric_limits<std::uint32_t>::max()) ++entry.count;
    return Step::Allowed;
  }
  if (!entry.blocked_until) {
    if (now - entry.window_start >= window) restart();
  } else if (now < *entry.blocked_until) {
    return Step::Blocked;
  } else {
    entry.blocked_until.reset();
    restart();
  }
  if (!count) return Step::Allowed;
  if (entry.count < limit.request_count) {
    ++entry.count;
    return Step::Allowed;
  }
  entry.blocked_until = now + block_length(limit);
  return Step::Blocked;
}

}  // namespace

void TransferRequestLimiter::configure(const TransferRequestLimit& limit) {
  std::unique_lock lock(settings_mutex_);
  settings_ = limit;
}

RateVerdict TransferRequestLimiter::check_transfer_request_rate(std::string_view nick, bool exempt, bool count) {
  TransferRequestLimit limit;
  {
    std::shared_lock lock(settings_mutex_);
    limit = settings_;
  }
  if (!limit.enabled) return {};
  const auto now = clock_.now();
  std::lock_guard lock(users_mutex_);
  return apply(users_, registry::name_key(nick), limit, now, exempt, count) == Step::Blocked ? verdict_of(limit)
                                                                                            : RateVerdict{};
}

bool TransferRequestLimiter::allow_guild_transfer_request(std::string_view peer, std::string_view nick, bool count) {
  TransferRequestLimit limit;
  {
    std::shared_lock lock(settings_mutex_);
    limit = settings_;
  }
  if (!limit.enabled) return true;
  const auto now = clock_.now();
  std::string key(peer);
  key.push_back('\0');
  key += registry::name_key(nick);
  std::lock_guard lock(guild_mutex_);
  return apply(guild_, key, limit, now, false, count) == Step::Allowed;
}

}  // namespace brellix::features
