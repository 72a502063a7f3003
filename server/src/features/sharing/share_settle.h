// The share side of the force-enter settle over the share sessions that
// logins opened, found by session key. The table holds weak handles; a
// session that ended is simply not waited for. Each login's task settles at
// most once, and its entry leaves the table at that settle.
// Each entry also holds the login's pause of the session's spool timer: the
// share list that a client sends right after its login is flushed by the
// settle, not piecemeal by the timer; the pause ends with the entry (at the
// settle, at the force-enter step's resume, or at the sweep of an ended
// session), which starts a flush of whatever came since.
// Entries of ended sessions are swept once the table has doubled since the
// last sweep, so a login costs one insert, not a walk over every session.
// Lock: `mutex_` guards `sessions_` and `sweep_at_`, held per lookup or
// insert; a pause is released after it (it takes the spool's mutex).
#pragma once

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
#include "runtime/clock.h"
#include "shares/share_runtime.h"

namespace brellix::features {

class ShareSettleTable {
 public:
  explicit ShareSettleTable(runtime::Clock* clock) : clock_(clock) {}
  void remember(const registry::SessionKey& key, const std::shared_ptr<StoreShareSession>& session,
                shares::SpoolPauseGuard pause);
  // Waits until the session's spooled share changes are admitted, at most
  // `limit`; answers an error id when the admission failed. Nothing to wait
  // for answers at once.
  runtime::Awaitable<std::optional<std::string>> settle(registry::SessionKey key, std::chrono::nanoseconds limit);
  // The login's wait for the share list is over, settled or not: the
  // session's spool timer flushes again, and a flush starts.
  void resume(registry::SessionKey key);

 private:
  struct Entry {
    std::weak_ptr<StoreShareSession> session;
    std::shared_ptr<shares::SpoolPauseGuard> pause;
  };
  runtime::Clock* clock_;
  std::mutex mutex_;
  std::unordered_map<registry::SessionKey, Entry, registry::KeyedHash> sessions_;
  std::size_t sweep_at_ = kFirstSweepAt;
  static constexpr std::size_t kFirstSweepAt = 64;
};

}  // namespace brellix::features
