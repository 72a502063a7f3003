#include "listener/prelogin_cap.h"

#include <algorithm>
#include <chrono>

#include "observability/event_line.h"
#include "settings/store/settings_control.h"

namespace brellix::listener {

namespace {

using session_command::PeerAddress;

constexpr std::chrono::minutes kLineInterval{1};

bool is_v4_mapped(const PeerAddress& peer) {
  if (peer.family != PeerAddress::Family::V6) return false;
  for (int i = 0; i < 10; ++i) {
    if (peer.bytes[i] != 0) return false;
  }
  return peer.bytes[10] == 0xff && peer.bytes[11] == 0xff;
}

// The source address: IPv4 (mapped or not) whole, IPv6 its first 64 bits.
PeerAddress source_of(const PeerAddress& peer) {
  if (is_v4_mapped(peer)) return PeerAddress::v4({peer.bytes[12], peer.bytes[13], peer.bytes[14], peer.bytes[15]}, 0);
  if (peer.family == PeerAddress::Family::V4) return PeerAddress::v4({peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]}, 0);
  std::array<std::uint8_t, 16> prefix{};
  std::copy_n(peer.bytes.begin(), 8, prefix.begin());
  return PeerAddress::v6(prefix, 0);
}

PreloginSlot::Key key_of(const PeerAddress& peer) {
  const PeerAddress source = source_of(peer);
  PreloginSlot::Key key{};
  key[0] = static_cast<std::uint8_t>(source.family);
  std::copy(source.bytes.begin(), source.bytes.end(), key.begin() + 1);
  return key;
}

}  // namespace

void PreloginSlot::release() {
  // An exchange rather than a once-flag: finishing a once-flag wakes its
  // possible waiters with a system call, once per connection.
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  if (cap_) cap_->give_back(key_);
  cap_.reset();
}

std::string PreloginCap::source_text(const PeerAddress& peer) {
  const PeerAddress source = source_of(peer);
  if (source.family == PeerAddress::Family::V4) return source.ip_text();
  return source.ip_text() + "/64";
}

std::shared_ptr<PreloginSlot> PreloginCap::try_take(const PeerAddress& peer, runtime::SteadyTime now) {
  const std::uint64_t configured = limit_ ? limit_() : 0;
  const std::uint64_t limit = configured == 0 ? kDefaultLimit : configured;
  const PreloginSlot::Key key = key_of(peer);
  std::optional<std::uint64_t> report;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    if (entry.held < limit) {
      ++entry.held;
      return std::make_shared<PreloginSlot>(shared_from_this(), key);
    }
    ++refused_;
    ++entry.refused_since_line;
    if (!last_line_at_ || now - *last_line_at_ >= kLineInterval) {
      last_line_at_ = now;
      report = entry.refused_since_line;
      entry.refused_since_line = 0;
    }
  }
  if (report) {
    observability::write_event_line("BRELLIX_PRELOGIN_CAP_REACHED address={} refused={}", source_text(peer), *report);
  }
  return nullptr;
}

void PreloginCap::give_back(const PreloginSlot::Key& key) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  if (found->second.held > 0) --found->second.held;
  if (found->second.held == 0) entries_.erase(found);
}

std::uint64_t PreloginCap::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::uint64_t PreloginCap::held(const PeerAddress& peer) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key_of(peer));
  return found == entries_.end() ? 0 : found->second.held;
}

PreloginCap::LimitSource per_address_limit_of(std::shared_ptr<settings::OpenNapSettingsControl> control) {
  return [control = std::move(control)]() -> std::uint64_t {
    if (!control) return 0;
    auto limits = control->connection_limits.read();
    if (!limits) return 0;
    return (*limits)->max_connections_per_ip;
  };
}

}  // namespace brellix::listener
