// The end of a session: `clean_up_session` takes the terminal out of its
// channels, out of the registry and its published summaries, saves its
// transfer totals and cloak state, and sends the departure notices. What
// cannot finish at once (no lifecycle event capacity, a failed drop-time
// cleanup) goes to the cleanup retry worker, the "brellix-cleanup-retry"
// thread, which retries with a doubling, jittered delay. At shutdown
// `shut_down_session_cleanup` stops the worker and saves the totals of every
// terminal still registered.
//
// Callers: the session engine and the command executor own one
// `SessionCleanupGuard` per admitted session; the link synchronisation uses
// the removal steps directly. Safe on any thread; the removal paths hold the
// admission lock across their registry steps, and the store writes (blocking)
// run on the caller's thread, so async callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/fanout.h"
#include "registry/session_registry.h"
#include "runtime/counted_ref.h"

namespace brellix::registry {

// What the live channel registry answers when it removes a session from
// every channel it had joined.
struct ChannelDepartures {
  std::vector<TerminalDelivery> notices;  // part notices for the remaining members
  std::vector<std::string> channels;      // the channels the session was in
  bool notice_failed = false;             // a notice could not be prepared for some member
};

struct ChannelCleanupFailed {};

// The session's handle into the live channel registry.
class SessionChannelHandle {
 public:
  virtual ~SessionChannelHandle() = default;
  virtual std::expected<ChannelDepartures, ChannelCleanupFailed> remove_session_memberships(
      const SessionKey& key) = 0;
};

// What `begin_terminal_removal` takes out of the registry for the later steps.
// The terminal's own state stays in its entry until the detach, which takes
// the departure event's login record from the entry it removes: only what
// the store writes in between need is copied here.
struct TerminalRemoval {
  bool registered = false;  // committed and with an account id
  AccountId account_id{};
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  bool was_committed = false;  // false for a terminal that was never committed
  UserLevel level = 0;         // the committed terminal's level and cloak, for its cloak state
  bool cloaked = false;
  std::string name_key;
  std::vector<std::string> channels;
  std::optional<DatabaseContext> database;  // set only for a registered terminal
  std::optional<LifecyclePermit> departure_permit;
  bool committed() const { return was_committed; }
};

RegistryResult<std::optional<TerminalRemoval>> begin_terminal_removal(SessionRegistry& registry,
                                                                      const SessionKey& key, bool force,
                                                                      bool departure_event);
// Writes transfer totals and cloak state; failures become event lines.
void persist_removal_totals(const TerminalRemoval& removal);
void persist_cloak_state(const DatabaseContext& database, const TerminalState& user);
// True when a closing terminal with that key was removed.
RegistryResult<bool> detach_terminal(SessionRegistry& registry, const SessionKey& key, TerminalRemoval removal);
// The registry steps alone, under the admission lock.
RegistryResult<bool> recover_session_cleanup(SessionRegistry& registry, const SessionKey& key,
                                             bool departure_event);
RegistryResult<void> clear_terminal_closing_flag(SessionRegistry& registry, const SessionKey& key);

// Where the cleanup of a session runs: the registry and the session's handle
// into the live channel registry (none: no memberships to remove). The same
// for every session that one command executor logs in, so its guards share
// one, a word each, where a pair of handles of its own took four.
struct SessionCleanupRoute {
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<SessionChannelHandle> channels;
  mutable runtime::RefCount references;
};
using SharedCleanupRoute = runtime::CountedRef<const SessionCleanupRoute>;

// A route over `registry` and `channels`, for the guards that share it.
inline SharedCleanupRoute make_cleanup_route(std::shared_ptr<SessionRegistry> registry,
                                             std::shared_ptr<SessionChannelHandle> channels = nullptr) {
  return SharedCleanupRoute::make(SessionCleanupRoute{std::move(registry), std::move(channels), {}});
}

// Owed by every admitted session from its admission on. Dropping an armed
// guard runs the cleanup, hands it off when that fails, and as a last
// resort removes the terminal without totals or events.
class SessionCleanupGuard {
 public:
  // `route` holds a registry.
  SessionCleanupGuard(SharedCleanupRoute route, SessionKey key);
  // Empty: no registry, nothing owed.
  SessionCleanupGuard() : armed_(false) {}
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;
  // The cleanup owed moves with the guard: the moved-from guard owes none.
  SessionCleanupGuard(SessionCleanupGuard&& other) noexcept
      : key_(other.key_), route_(std::move(other.route_)), armed_(std::exchange(other.armed_, false)) {}
  SessionCleanupGuard& operator=(SessionCleanupGuard&&) = delete;
  ~SessionCleanupGuard();

  bool armed() const { return armed_; }
  bool holds_registry() const { return route_ != nullptr; }
  const SessionKey& key() const { return key_; }
  // The registry the guard cleans up in; kept after a disarm.
  SessionRegistry& registry() const { return *route_->registry; }

 private:
  friend RegistryResult<void> clean_up_session(SessionCleanupGuard& guard);
  void disarm();

  SessionKey key_;
  SharedCleanupRoute route_;
  bool armed_ = true;
};

RegistryResult<void> clean_up_session(SessionCleanupGuard& guard);

// The retry worker.
RegistryResult<void> ensure_cleanup_retry_worker(SessionRegistry& registry);
RegistryResult<void> hand_off_session_cleanup(SessionRegistry& registry, const SessionKey& key);
RegistryResult<void> shut_down_session_cleanup(SessionRegistry& registry);

// The wait after a failed attempt for the new delay, with `random16` as the
// 16 random bits: 90 % of the delay plus up to a fifth of it, within 1 s to 60 s.
std::chrono::milliseconds cleanup_retry_wait(std::chrono::nanoseconds delay, std::uint16_t random16);
// The delay after one more failure: doubled, at most 60 s.
std::chrono::nanoseconds next_cleanup_retry_delay(std::chrono::nanoseconds delay);

}  // namespace brellix::registry
