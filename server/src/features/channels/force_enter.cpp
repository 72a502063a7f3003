#include "features/channels/force_enter.h"

#include "channels/channel_views.h"
#include "features/command/notice_frames.h"
#include "protocol/channel_talk.h"
#include "protocol/frame.h"
#include "settings/store/settings_control.h"
#include "texts/message_renderers.h"

namespace brellix::features {
namespace {

void raise_to(std::atomic<std::uint64_t>& counter, std::int64_t value) {
  const auto wanted = static_cast<std::uint64_t>(value < 0 ? 0 : value);
  auto current = counter.load();
  while (current < wanted && !counter.compare_exchange_weak(current, wanted)) {
  }
}

// The settle time alone, read in the cell: a deadline needs nothing else,
// and the whole settings would copy every rule with it.
std::chrono::seconds read_share_settle_time(const CommandRuntime& runtime) {
  std::uint64_t seconds = 10;  // the fallback of an unreadable cell, as below
  if (runtime.settings) {
    if (auto cell = runtime.settings->forced_entry.read()) seconds = (**cell).share_settle_secs;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

settings::ForceEnterSettings read_force_enter_settings(const CommandRuntime& runtime) {
  settings::ForceEnterSettings fallback;
  fallback.enabled = false;
  fallback.confinement_enabled = true;
  fallback.membership_gate_enabled = false;
  fallback.exclude_from_membership_gate = false;
  fallback.share_settle_secs = 10;
  if (!runtime.settings) return fallback;
  auto cell = runtime.settings->forced_entry.read();
  if (!cell) return fallback;
  return **cell;
}

bool is_session_in_force_enter_set(const ForceEnterState& state, const registry::SessionKey& key) {
  auto deadlines = state.deadlines->lock();
  return deadlines && (*deadlines)->contains(key);
}

std::optional<std::vector<std::string>> defer_while_force_enter(const ForceEnterState& state,
                                                                const registry::SessionKey& key,
                                                                std::vector<std::string> texts) {
  // Lock order: deadlines, then deferred joins. Holding the first across the
  // append makes it atomic against a take.
  auto deadlines = state.deadlines->lock_ignoring_poison();
  if (!deadlines->contains(key)) return texts;
  auto deferred = state.deferred->lock_ignoring_poison();
  auto& list = (*deferred)[key];
  for (auto& text : texts) list.push_back(std::move(text));
  return std::nullopt;
}

std::vector<std::string> take_force_enter_deferred(const ForceEnterState& state, const registry::SessionKey& key) {
  auto deadlines = state.deadlines->lock_ignoring_poison();
  deadlines->erase(key);
  auto deferred = state.deferred->lock_ignoring_poison();
  std::vector<std::string> list;
  if (auto found = deferred->find(key); found != deferred->end()) {
    list = std::move(found->second);
    deferred->erase(found);
  }
  return list;
}

void defer_force_enter_deadline(const CommandRuntime& runtime, const ForceEnterState& state,
                                const registry::SessionKey& key, runtime::SteadyTime now) {
  // The settings cell has its own lock; read it before taking the map's.
  const auto settle = read_share_settle_time(runtime);
  auto deadlines = state.deadlines->lock();
  if (!deadlines || (*deadlines)->empty()) return;
  auto found = (*deadlines)->find(key);
  if (found != (*deadlines)->end()) found->second = now + settle;
}

DeadlineHandle start_force_enter_deadline(const CommandRuntime& runtime, const ForceEnterState& state,
                                          const registry::SessionKey& key, runtime::SteadyTime now) {
  const auto settle = read_share_settle_time(runtime);
  if (auto deadlines = state.deadlines->lock()) (**deadlines)[key] = now + settle;
  return DeadlineHandle{state.deadlines, key};
}

std::optional<runtime::SteadyTime> read_force_enter_deadline(DeadlineMap& deadlines, const registry::SessionKey& key) {
  auto map = deadlines.lock();
  if (!map) return std::nullopt;
  auto found = (*map)->find(key);
  if (found == (*map)->end()) return std::nullopt;
  return found->second;
}

GateAnswer membership_gate_allows(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                  const registry::SessionKey& key, std::uint64_t level) {
  const auto settings = read_force_enter_settings(runtime);
  if (level >= 2 || !settings.membership_gate_enabled) return GateAnswer::Allowed;
  auto joined = channels::list_session_channels_ordered(channels, key);
  if (!joined) {
    // A session the channel registry never saw has joined nothing.
    if (joined.error() != channels::ChannelMembershipError::StaleSession) return GateAnswer::Unreadable;
    return GateAnswer::Refused;
  }
  if (!settings.exclude_from_membership_gate || settings.rules.empty()) {
    return joined->empty() ? GateAnswer::Refused : GateAnswer::Allowed;
  }
  for (const auto& channel : *joined) {
    bool forced = false;
    for (const auto& rule : settings.rules) forced = forced || rule.channel_name == channel;
    if (!forced) return GateAnswer::Allowed;
  }
  return GateAnswer::Refused;
}

std::optional<protocol::SharedBytes> membership_gate_refusal(const CommandRuntime& runtime, protocol::Encoding encoding) {
  auto text = texts::render_membership_gate_required_bytes(runtime.locale, encoding);
  if (!text) return std::nullopt;
  auto frame = protocol::error_frame(text->view(), runtime.max_payload);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

bool is_lan_address(const registry::PeerAddress& raw) {
  const auto address = raw.canonical();
  const auto& b = address.bytes;
  if (!address.is_v6()) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  return loopback || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

ConnectionLimitTest connection_limit_applies(const CommandRuntime& runtime, const registry::PeerAddress& address,
                                             std::uint64_t level, bool exempt) {
  std::uint16_t limit = 3;
  if (runtime.settings) {
    if (auto cell = runtime.settings->connection_limits.read()) limit = (*cell)->max_connections_per_ip;
  }
  const bool applies = level <= 1 && !is_lan_address(address) && limit != 0 && !exempt;
  return {applies, limit};
}

void raise_statistics_peaks(StatisticsPeaks* peaks, std::int32_t users, std::int32_t files, std::int64_t bytes) {
  if (peaks == nullptr) return;
  raise_to(peaks->users, users);
  raise_to(peaks->files, files);
  raise_to(peaks->bytes, bytes);
}

}  // namespace brellix::features
