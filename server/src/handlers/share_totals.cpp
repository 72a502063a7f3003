#include "handlers/share_totals.h"

#include <utility>
#include <vector>

#include "handlers/share_step.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::handlers {

runtime::Awaitable<std::optional<ShareTotals>> StoreShareTotalsReader::read_user_share_totals(
    registry::SessionKey key) {
  std::optional<ShareTotals> totals;
  auto session = registry_->snapshot_session(key);
  if (session && *session) {
    auto terminals = registry_->snapshot_user_terminals(registry::name_key((*session)->identity().nick));
    if (terminals) {
      std::vector<shares::ShareSessionIdentity> identities;
      for (const auto& terminal : *terminals) identities.push_back(share_identity_of_terminal(terminal.key_copy));
      auto job = [store = store_, identities = std::move(identities)]() -> std::optional<ShareTotals> {
        ShareTotals sum;
        for (const auto& identity : identities) {
          auto one = shares::read_generation_totals(store, identity);
          if (!one) return std::nullopt;
          sum.files += one->files;
          sum.bytes += one->bytes;
        }
        return sum;
      };
      auto read = co_await runtime::run_blocking(pool_, std::move(job));
      if (read) totals = std::move(*read);
    }
  }
  co_return totals;
}

}  // namespace brellix::handlers
