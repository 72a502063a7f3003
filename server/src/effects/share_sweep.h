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

#include "effects/query_gate.h"
#include "registry/session_key.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::effects {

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

}  // namespace brellix::effects
