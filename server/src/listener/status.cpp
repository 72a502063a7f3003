#include "listener/status.h"

namespace brellix::listener {

std::uint64_t online_user_count(registry::SessionRegistry& registry) {
  return registry.count_online_users().value_or(0);
}

std::uint64_t client_user_count(registry::SessionRegistry& registry) {
  return registry.count_client_users().value_or(0);
}

}  // namespace brellix::listener
