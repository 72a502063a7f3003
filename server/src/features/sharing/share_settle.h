// The share side of the force-enter settle, found by session key. A login
// leaves its session's entry here before its hand-over; the session opens
// its share session at its first share and, while the entry is still here,
// attaches it. The table holds weak handles; a session that ended is simply
// not waited for. Each login's task settles at most once, and its entry
// leaves the table at that settle, so a session that first shares after it
// is attached nowhere.
// An attached entry also holds the login's pause of the session's spool
// timer: the share list that a client sends right after its login is
// flushed by the settle, not piecemeal by the timer; the pause ends with the
// entry (at the settle, at the force-enter step's resume, or at the sweep of
// an ended session), which starts a flush of whatever came since.
// Entries of ended sessions are swept once the table has doubled since the
// last sweep, so a login costs one insert, not a walk over every session.
// Lock: `mutex_` guards `sessions_` and `sweep_at_`, held per lookup or
// insert; a pause is released after it (it takes the spool's mutex).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "features/sharing/share_step.h"
#include "registry/keyed_hash.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "shares/share_runtime.h"

namespace brellix::features {

class ShareSettleTable {
 public:
  explicit ShareSettleTable(runtime::Clock* clock) : clock_(clock) {}
  // The login's entry for `key`, whose session lives while `live` does.
  void expect(const registry::SessionKey& key, const registry::OpenFlag& live);
  // The session's first share: while the login's entry waits for its
  // settle, the entry takes `session` and pauses its spool timer. Answers
  // whether it did.
  bool attach(const registry::SessionKey& key, const std::shared_ptr<StoreShareSession>& session);
  // Waits until the session's spooled share changes are admitted, at most
  // `limit`; answers an error id when the admission failed. Nothing to wait
  // for answers at once.
  runtime::Awaitable<std::optional<std::string>> settle(registry::SessionKey key, std::chrono::nanoseconds limit);
  // The login's wait for the share list is over, settled or not: the
  // session's spool timer flushes again, and a flush starts.
  void resume(registry::SessionKey key);

 private:
  struct Entry {
    // The terminal's open flag: the entry outlives the session only until
    // the next sweep.
    std::weak_ptr<const std::atomic<bool>> live;
    // Both empty until the session's first share.
    std::weak_ptr<StoreShareSession> session;
    std::shared_ptr<shares::SpoolPauseGuard> pause;
    bool ended() const;
  };
  runtime::Clock* clock_;
  std::mutex mutex_;
  std::unordered_map<registry::SessionKey, Entry, registry::KeyedHash> sessions_;
  std::size_t sweep_at_ = kFirstSweepAt;
  static constexpr std::size_t kFirstSweepAt = 64;
};

}  // namespace brellix::features
