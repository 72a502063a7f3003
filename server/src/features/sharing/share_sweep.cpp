#include "features/sharing/share_sweep.h"

#include <vector>

#include "registry/session_registry.h"

namespace brellix::features {

bool share_sweep_exempt(ShareTrackingTables& tables, const registry::SessionKey& key, std::uint64_t files,
                        std::uint64_t bytes, std::int64_t now, std::int64_t grace_secs) {
  std::shared_ptr<UploadState> upload;
  if (auto uploads = tables.uploads.lock()) {
    if (auto found = (*uploads)->find(key); found != (*uploads)->end()) upload = found->second;
  }
  if (upload) {
    if (upload->pending.load() != 0) return true;
    if (auto session = upload->session.read(); session && (*session)->has_value()) {
      const auto& progress = **session;
      if (progress->busy || progress->processed < progress->received) return true;
    }
  }
  auto changes = tables.changes.lock();
  if (!changes) return false;
  auto found = (*changes)->find(key);
  if (found == (*changes)->end()) return false;
  auto& entry = found->second;
  std::int64_t stable = 0;
  if (entry.files == files && entry.bytes == bytes) {
    stable = std::max<std::int64_t>(now - entry.stable_since, 0);
  } else {
    entry.files = files;
    entry.bytes = bytes;
    entry.stable_since = now;
  }
  const auto age = std::max<std::int64_t>(now - entry.start, 0);
  return stable < grace_secs && age < 10;
}

void ShareTracking::forget(const registry::SessionKey& key) const {
  if (!tables_) return;
  if (auto changes = tables_->changes.lock()) (*changes)->erase(key);
  std::shared_ptr<UploadState> dropped;
  if (auto uploads = tables_->uploads.lock()) {
    if (auto found = (*uploads)->find(key); found != (*uploads)->end()) {
      dropped = std::move(found->second);  // released after the lock
      (*uploads)->erase(found);
    }
  }
}

session_command::SharePendingHandle ShareTracking::begin_pending_upload(const registry::SessionKey& key,
                                                                       bool with_additions) const {
  std::shared_ptr<UploadState> state;
  {
    auto uploads = tables_->uploads.lock();
    if (!uploads) return session_command::SharePendingHandle(with_additions, nullptr);
    auto& entry = (**uploads)[key];
    if (!entry) entry = std::make_shared<UploadState>();
    state = entry;
  }
  // The handle's count keeps the upload state alive, as the table's entry
  // does, for as long as the batch is in flight.
  std::shared_ptr<std::atomic<std::uint64_t>> pending(state, &state->pending);
  return session_command::SharePendingHandle(with_additions, std::move(pending));
}

void prune_share_tracking(ShareTrackingTables& tables, registry::SessionRegistry& registry, std::int64_t now,
                          std::uint64_t max_age_secs) {
  if (auto changes = tables.changes.lock()) {
    std::erase_if(**changes, [&](const auto& entry) {
      const std::uint64_t age = now > entry.second.start ? static_cast<std::uint64_t>(now - entry.second.start) : 0;
      return age > max_age_secs;
    });
  }
  std::vector<registry::SessionKey> keys;
  if (auto uploads = tables.uploads.lock()) {
    for (const auto& entry : **uploads) keys.push_back(entry.first);
  }
  // The registry is asked without the table lock held.
  std::vector<registry::SessionKey> gone;
  for (const auto& key : keys) {
    auto snapshot = registry.snapshot_session(key);
    if (!snapshot || !*snapshot || !(*snapshot)->is_open()) gone.push_back(key);
  }
  if (gone.empty()) return;
  if (auto uploads = tables.uploads.lock()) {
    for (const auto& key : gone) (*uploads)->erase(key);
  }
}

}  // namespace brellix::features
