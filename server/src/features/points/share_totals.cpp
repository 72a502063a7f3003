#include "features/points/share_totals.h"

#include <utility>
#include <vector>

#include "features/command/share_identity.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"

namespace brellix::features {

runtime::Awaitable<std::optional<ShareTotals>> ShareTotalsReader::read_user_share_totals(
    registry::SessionKey key) {
  std::optional<ShareTotals> totals;
  auto session = registry_->snapshot_session(key);
  if (session && *session) {
    auto terminals = registry_->snapshot_user_terminals(registry::name_key((*session)->identity().nick));
    if (terminals) {
      // A few indexed reads, one per terminal of the user: run here, which
      // costs less than the hand-over to the blocking pool and back.
      try {
        ShareTotals sum;
        bool complete = true;
        for (const auto& terminal : *terminals) {
          auto one = shares::read_generation_totals(store_, share_identity_of_terminal(terminal.key_copy));
          if (!one) {
            complete = false;
            break;
          }
          sum.files += one->files;
          sum.bytes += one->bytes;
        }
        if (complete) totals = sum;
      } catch (...) {
        // As a read that fails: the caller answers it as undecided.
      }
    }
  }
  co_return totals;
}

}  // namespace brellix::features
