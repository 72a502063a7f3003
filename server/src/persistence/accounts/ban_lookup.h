// The ban lookup of callers that check every arriving user of a link: on a
// pooled connection whose statement is kept, instead of a connection opened
// per lookup. The same answer as find_active_ban (ban_store.h).
// Blocking; the caller's thread owns the leased connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/accounts/ban_store.h"
#include "persistence/connection_pool.h"

namespace brellix::persistence {

PersistenceResult<std::optional<BanEntry>> find_active_ban(PooledConnection& connection, std::string_view username,
                                                           std::string_view address, std::uint64_t now);

}  // namespace brellix::persistence
