// The status providers the runtime bootstrap hands to the status view: the
// number of online users and of client users (sessions not of level 5).
// A registry that cannot answer (a poisoned lock) counts as 0.
// Safe on any thread.
#pragma once

#include <cstdint>

#include "registry/session_registry.h"

namespace brellix::listener {

std::uint64_t online_user_count(registry::SessionRegistry& registry);
std::uint64_t client_user_count(registry::SessionRegistry& registry);

}  // namespace brellix::listener
