// The minimum-share sweep exemption: a user is spared while one of its
// sessions is still sending its share list or has only just changed it.
// Two tables keyed by session key, each behind its own mutex (never both
// held at once): the upload table (pending uploads and the share session's
// progress) and the share-change table (last counts and since when they are
// stable). The guard of a share session removes its key from both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "features/search/search.h"
#include "registry/session_key.h"
#include "runtime/poisonable_mutex.h"
#include "session_command/session_command.h"

namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::features {

struct ShareSessionProgress {
  bool busy = false;
  std::uint64_t received = 0;
  std::uint64_t processed = 0;
};

struct UploadState {
  std::atomic<std::uint64_t> pending{0};
  runtime::PoisonableSharedMutex<std::optional<ShareSessionProgress>> session;
};

struct ShareChange {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::int64_t start = 0;         // Unix seconds
  std::int64_t stable_since = 0;  // Unix seconds
};

struct ShareTrackingTables {
  runtime::PoisonableMutex<std::unordered_map<registry::SessionKey, std::shared_ptr<UploadState>, SessionKeyHash>>
      uploads;
  runtime::PoisonableMutex<std::unordered_map<registry::SessionKey, ShareChange, SessionKeyHash>> changes;
};

// True while the session's list is still arriving, or while its counts
// changed less than `grace_secs` ago and its entry is under 10 s old.
bool share_sweep_exempt(ShareTrackingTables& tables, const registry::SessionKey& key, std::uint64_t files,
                        std::uint64_t bytes, std::int64_t now, std::int64_t grace_secs);

// Drops share-change entries older than `max_age_secs` (by their start
// time) and the upload states of sessions that are no longer open. Takes
// one table lock at a time; a poisoned table is left alone.
void prune_share_tracking(ShareTrackingTables& tables, registry::SessionRegistry& registry, std::int64_t now,
                          std::uint64_t max_age_secs);

// A terminal's share session's reach into both tables, for its whole life:
// it opens the session's upload state for its pending batches, and the
// session's end removes its key from both tables (the share-change entry
// first). The key is given at each call: the session keeps it once, as its
// share identity. A poisoned table is left alone; removing a key that is
// gone is harmless. One made without tables tracks nothing.
class ShareTracking {
 public:
  explicit ShareTracking(std::shared_ptr<ShareTrackingTables> tables) : tables_(std::move(tables)) {}

  bool tracks() const { return tables_ != nullptr; }
  // Counts one batch as pending in the upload state of `key` until the
  // returned handle goes: while it lives the sweep spares the user. The
  // handle counts nothing when the upload table is poisoned. Only while it
  // tracks.
  session_command::SharePendingHandle begin_pending_upload(const registry::SessionKey& key,
                                                           bool with_additions) const;
  // Removes `key` from both tables; nothing when it tracks nothing.
  void forget(const registry::SessionKey& key) const;

 private:
  std::shared_ptr<ShareTrackingTables> tables_;
};

}  // namespace brellix::features
