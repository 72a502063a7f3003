// The tests' readers of the registry's own bookkeeping, through its
// implementation state: the published version and the sessions whose
// removal the cleanup retry worker still owes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "registry/registry_impl.h"
#include "registry/session_registry.h"

namespace brellix::registry {

// Nothing when the registry lock is poisoned.
inline std::optional<std::uint64_t> published_version_of(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return std::nullopt;
  return (*locked)->published_version;
}

inline std::size_t pending_cleanup_retries_of(SessionRegistry& registry) {
  std::lock_guard schedule(registry.impl().cleanup_retry_schedule_mutex);
  return registry.impl().cleanup_retry_schedule.size();
}

}  // namespace brellix::registry
