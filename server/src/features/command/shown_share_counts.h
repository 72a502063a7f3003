// The share counts a user is shown as in whois answers and channel member
// lists: the user's total over all of its terminals, through the session
// registry's share index. The index reads the share store, so the read runs
// on the blocking pool. Any command task; nothing here is shared.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "registry/session_registry.h"
#include "registry/share_counts.h"
#include "runtime/select.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

// One count per distinct key (0 for a key the store does not know); nothing
// when the registry has no share index, no pool is given or the index could
// not answer: the caller then shows 0.
runtime::Awaitable<std::optional<registry::ShareCountMap>> read_shown_share_counts(
    std::shared_ptr<registry::SessionRegistry> registry, runtime::BlockingPool* pool,
    std::vector<registry::SessionKey> keys);

// The count of `key` in `counts`; 0 without a map.
std::uint64_t shown_share_count(const std::optional<registry::ShareCountMap>& counts, const registry::SessionKey& key);

}  // namespace brellix::features
