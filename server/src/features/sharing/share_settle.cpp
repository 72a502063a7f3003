#include "features/sharing/share_settle.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace brellix::features {

bool ShareSettleTable::Entry::ended() const {
  auto flag = live.lock();
  return !flag || !flag->load(std::memory_order_relaxed) || (pause && session.expired());
}

void ShareSettleTable::expect(const registry::SessionKey& key, const registry::OpenFlag& live) {
  std::vector<Entry> dropped;  // released after the lock, as is `replaced`
  Entry replaced;
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= sweep_at_) {
    for (auto at = sessions_.begin(); at != sessions_.end();) {
      if (at->second.ended()) {
        dropped.push_back(std::move(at->second));
        at = sessions_.erase(at);
      } else {
        ++at;
      }
    }
    sweep_at_ = std::max(kFirstSweepAt, sessions_.size() * 2);
  }
  replaced = std::exchange(sessions_[key], Entry{live, {}, {}});
}

bool ShareSettleTable::attach(const registry::SessionKey& key, const std::shared_ptr<StoreShareSession>& session) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end() || found->second.pause) return false;
  found->second.session = session;
  // Pausing only sets a flag of the core; the spool's mutex is not taken.
  found->second.pause = std::make_shared<shares::SpoolPauseGuard>(shares::pause_spool_flushing(session->handle()));
  return true;
}

runtime::Awaitable<std::optional<std::string>> ShareSettleTable::settle(registry::SessionKey key,
                                                                        std::chrono::nanoseconds limit) {
  std::shared_ptr<StoreShareSession> session;
  std::shared_ptr<shares::SpoolPauseGuard> pause;
  {
    std::lock_guard lock(mutex_);
    // A login's force-enter task settles once: its entry goes now, so a
    // quiet session keeps nothing here for the rest of its life.
    auto found = sessions_.find(key);
    if (found != sessions_.end()) {
      session = found->second.session.lock();
      pause = std::move(found->second.pause);
      sessions_.erase(found);
    }
  }
  std::optional<std::string> failure;
  if (session) {
    // `session` keeps the handle alive across the wait.
    auto settling = shares::force_enter_settle_step(session->handle(), *clock_, limit);
    failure = co_await std::move(settling);
  }
  // The timer flushes the session's changes again from here on.
  pause.reset();
  co_return failure;
}

void ShareSettleTable::resume(registry::SessionKey key) {
  Entry entry;
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  entry = std::move(found->second);
  sessions_.erase(found);
}

}  // namespace brellix::features
