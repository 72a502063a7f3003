#include "features/command/shown_share_counts.h"

#include <utility>

#include "runtime/scheduler.h"

namespace brellix::features {

runtime::Awaitable<std::optional<registry::ShareCountMap>> read_shown_share_counts(
    std::shared_ptr<registry::SessionRegistry> registry, runtime::BlockingPool* pool,
    std::vector<registry::SessionKey> keys) {
  std::optional<registry::ShareCountMap> counts;
  if (registry && pool && registry->share_index()) {
    auto job = [registry, keys = std::move(keys)] { return registry::read_share_counts(*registry, keys); };
    auto read = co_await runtime::run_blocking(*pool, std::move(job));
    if (read) counts = std::move(*read);
  }
  co_return counts;
}

std::uint64_t shown_share_count(const std::optional<registry::ShareCountMap>& counts, const registry::SessionKey& key) {
  if (!counts) return 0;
  auto found = counts->find(key);
  return found == counts->end() ? 0 : found->second;
}

}  // namespace brellix::features
