// PreloginCap: the connections that have not logged in yet. Per source
// address they are capped, so that one client cannot hold the connection
// permits that every other user needs to log in. A source address is an
// IPv4 address (IPv4-mapped IPv6 counts as IPv4) or the /64 of an IPv6
// address. The cap is the per-address connection limit of the settings when
// it is set, else 16. The accept loop takes a slot for each connection
// before its permit and closes a connection over the cap at once; the slot
// goes back when the connection logs in or ends. Refusals are counted and
// reported in at most one event line a minute.
// Across addresses, connections that have not logged in may be evicted: when
// no permit is free, the accept loop takes the permit of the oldest of them
// for the new connection and shuts the old one's socket down, so that idle
// sockets from many addresses cost their owner those sockets, never the
// logins of others. Evictions are reported in at most one line a minute.
// Thread-safety: any thread. `mutex_` guards the table, the eviction order,
// the slots' eviction fields and the lines' times; it is held across no
// wait and while no limit is read. Under it only a `HeldPermit`'s lock is
// taken. A slot holds its connection's permit weakly (it lives in the
// connection's tail); an eviction lets the handles it took go after the
// lock, so that a tail ending with them never ends under it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "listener/permit_pool.h"
#include "runtime/clock.h"
#include "session_command/peer_address.h"

namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::listener {

class PreloginCap;

// One connection's place under the cap; gives it back once, on `release` or
// when destroyed, whichever comes first. Safe to release from any thread.
class PreloginSlot {
 public:
  using Key = std::array<std::uint8_t, 17>;  // family byte, then the address bytes kept
  PreloginSlot(std::shared_ptr<PreloginCap> cap, Key key) : cap_(std::move(cap)), key_(key) {}
  PreloginSlot(const PreloginSlot&) = delete;
  PreloginSlot& operator=(const PreloginSlot&) = delete;
  ~PreloginSlot() { release(); }
  void release();

  // Lets a newer connection evict this one while it has not logged in:
  // `permit` is then handed on and `socket` (the connection's descriptor,
  // duplicated here; not kept) shut down. Called once, by the accept loop;
  // nothing when the descriptor cannot be duplicated. The permit is held
  // weakly: the connection's end gives it back, and then nothing is evicted.
  void make_evictable(std::weak_ptr<HeldPermit> permit, int socket);
  // The connection is evicted no more (an inbound server link), though it
  // keeps its place under the cap until it ends.
  void keep();

 private:
  friend class PreloginCap;
  std::shared_ptr<PreloginCap> cap_;
  Key key_;
  std::atomic<bool> released_{false};
  // Guarded by the cap's mutex_: set while the slot is in the eviction order.
  std::weak_ptr<HeldPermit> permit_;
  int shutdown_socket_ = -1;  // the slot's own duplicate of the connection's descriptor
  // The slot's links in the cap's eviction order: a slot is its own node,
  // so that placing it allocates nothing.
  PreloginSlot* older_ = nullptr;
  PreloginSlot* newer_ = nullptr;
  bool placed_ = false;
};

class PreloginCap : public std::enable_shared_from_this<PreloginCap> {
 public:
  static constexpr std::uint64_t kDefaultLimit = 16;

  // The per-address connection limit in force; 0 when none is set.
  using LimitSource = std::function<std::uint64_t()>;
  explicit PreloginCap(LimitSource limit) : limit_(std::move(limit)) {}

  // A slot for a new connection from `peer`, or none when its source address
  // already holds as many as the cap allows (the refusal is counted).
  std::shared_ptr<PreloginSlot> try_take(const session_command::PeerAddress& peer, runtime::SteadyTime now);

  // "192.0.2.7", or "2001:db8:1:2::/64" for an IPv6 source.
  static std::string source_text(const session_command::PeerAddress& peer);

  // The permit of the oldest evictable connection, whose socket is shut
  // down; nothing when no connection that has not logged in holds one.
  std::optional<runtime::SemaphorePermit> evict_oldest(runtime::SteadyTime now);

 private:
  friend class PreloginSlot;
  friend struct PreloginCapTesting;  // the tests' reader of the counts and the slots held
  // The map key of a peer's source address.
  static PreloginSlot::Key key_of(const session_command::PeerAddress& peer);
  struct Entry {
    std::uint64_t held = 0;
    std::uint64_t refused_since_line = 0;
  };
  void give_back(PreloginSlot& slot);
  void place(PreloginSlot& slot, std::weak_ptr<HeldPermit> permit, int socket);
  // Takes `slot` out of the eviction order; answers the descriptor to close
  // (-1: none).
  int unplace(PreloginSlot& slot);
  int unplace_locked(PreloginSlot& slot);  // mutex_ held

  LimitSource limit_;
  mutable std::mutex mutex_;
  std::map<PreloginSlot::Key, Entry> entries_;      // guarded by mutex_; no entry holds 0 slots
  std::optional<runtime::SteadyTime> last_line_at_;  // guarded by mutex_
  std::uint64_t refused_ = 0;                        // guarded by mutex_
  // Guarded by mutex_: the evictable slots, linked oldest to newest.
  PreloginSlot* oldest_ = nullptr;
  PreloginSlot* newest_ = nullptr;
  std::optional<runtime::SteadyTime> last_eviction_line_at_;  // guarded by mutex_
  std::uint64_t evicted_since_line_ = 0;                      // guarded by mutex_
  std::uint64_t evicted_ = 0;                                 // guarded by mutex_
};

// Reads the per-address limit from the settings cell that saved settings
// update; 0 when the cell is poisoned.
PreloginCap::LimitSource per_address_limit_of(std::shared_ptr<settings::OpenNapSettingsControl> control);

}  // namespace brellix::listener
