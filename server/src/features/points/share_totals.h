// The share totals of a user's live terminals read from this run's share
// store: what the point share block compares with its thresholds.
// Safe from any task; the store is read on the caller's thread (one
// indexed read per terminal of the user).
#pragma once

#include <memory>
#include <optional>

#include "features/command/handler_services.h"
#include "registry/session_registry.h"
#include "shares/share_store.h"

namespace brellix::features {

class ShareTotalsReader {
 public:
  ShareTotalsReader(shares::ShareStore store, std::shared_ptr<registry::SessionRegistry> registry)
      : store_(std::move(store)), registry_(std::move(registry)) {}

  // The counted files and bytes of every terminal of the session's user,
  // duplicates left out; nothing when the session is gone or a read failed.
  runtime::Awaitable<std::optional<ShareTotals>> read_user_share_totals(registry::SessionKey key);

 private:
  shares::ShareStore store_;
  std::shared_ptr<registry::SessionRegistry> registry_;
};

}  // namespace brellix::features
