#include "listener/prelogin_cap.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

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

}  // namespace

PreloginSlot::Key PreloginCap::key_of(const PeerAddress& peer) {
  const PeerAddress source = source_of(peer);
  PreloginSlot::Key key{};
  key[0] = static_cast<std::uint8_t>(source.family);
  std::copy(source.bytes.begin(), source.bytes.end(), key.begin() + 1);
  return key;
}

void PreloginSlot::release() {
  // An exchange rather than a once-flag: finishing a once-flag wakes its
  // possible waiters with a system call, once per connection.
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  if (cap_) cap_->give_back(*this);
  cap_.reset();
}

void PreloginSlot::make_evictable(std::weak_ptr<HeldPermit> permit, int socket) {
  if (!cap_ || permit.expired() || socket < 0) return;
  // A descriptor of the slot's own: shutting down through it reaches the
  // connection's socket, and no descriptor the connection has closed (and
  // the system may have handed to another file) is ever touched.
  const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return;
  cap_->place(*this, std::move(permit), duplicate);
}

void PreloginSlot::keep() {
  if (!cap_) return;
  const int socket = cap_->unplace(*this);
  if (socket >= 0) ::close(socket);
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

void PreloginCap::give_back(PreloginSlot& slot) {
  int socket = -1;
  {
    std::lock_guard lock(mutex_);
    socket = unplace_locked(slot);
    auto found = entries_.find(slot.key_);
    if (found != entries_.end()) {
      if (found->second.held > 0) --found->second.held;
      if (found->second.held == 0) entries_.erase(found);
    }
  }
  if (socket >= 0) ::close(socket);
}

void PreloginCap::place(PreloginSlot& slot, std::weak_ptr<HeldPermit> permit, int socket) {
  bool placed = false;
  {
    std::lock_guard lock(mutex_);
    // A slot given back meanwhile is not placed again.
    if (!slot.released_.load(std::memory_order_acquire) && !slot.placed_) {
      slot.permit_ = std::move(permit);
      slot.shutdown_socket_ = socket;
      slot.older_ = newest_;
      slot.newer_ = nullptr;
      (newest_ ? newest_->newer_ : oldest_) = &slot;
      newest_ = &slot;
      slot.placed_ = true;
      placed = true;
    }
  }
  if (!placed) ::close(socket);
}

int PreloginCap::unplace(PreloginSlot& slot) {
  std::lock_guard lock(mutex_);
  return unplace_locked(slot);
}

int PreloginCap::unplace_locked(PreloginSlot& slot) {
  if (slot.placed_) {
    (slot.older_ ? slot.older_->newer_ : oldest_) = slot.newer_;
    (slot.newer_ ? slot.newer_->older_ : newest_) = slot.older_;
    slot.older_ = nullptr;
    slot.newer_ = nullptr;
    slot.placed_ = false;
  }
  slot.permit_.reset();
  return std::exchange(slot.shutdown_socket_, -1);
}

std::optional<runtime::SemaphorePermit> PreloginCap::evict_oldest(runtime::SteadyTime now) {
  std::optional<runtime::SemaphorePermit> permit;
  std::vector<int> closing;
  std::optional<std::uint64_t> report;
  // The handles taken are let go after the lock: a connection that ended
  // meanwhile ends its tail with the last of them, which must not run
  // under the lock.
  std::vector<std::shared_ptr<HeldPermit>> looked_at;
  {
    std::lock_guard lock(mutex_);
    while (!permit && oldest_ != nullptr) {
      PreloginSlot& oldest = *oldest_;
      std::shared_ptr<HeldPermit> held = oldest.permit_.lock();
      if (held) looked_at.push_back(held);
      const int socket = unplace_locked(oldest);
      // The socket is shut down while the slot's descriptor is still open:
      // the connection sees its end at its next read or write and closes.
      if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        closing.push_back(socket);
      }
      // A connection that has just ended has given its permit back (or
      // its tail is gone with it).
      if (held) permit = held->take();
    }
    if (permit) {
      ++evicted_;
      ++evicted_since_line_;
      if (!last_eviction_line_at_ || now - *last_eviction_line_at_ >= kLineInterval) {
        last_eviction_line_at_ = now;
        report = std::exchange(evicted_since_line_, 0);
      }
    }
  }
  for (int socket : closing) ::close(socket);
  if (report) observability::write_event_line("BRELLIX_PRELOGIN_EVICTED evicted={}", *report);
  return permit;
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
