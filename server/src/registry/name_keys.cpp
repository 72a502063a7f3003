#include "registry/name_keys.h"

#include "registry/session_key.h"

namespace brellix::registry {

bool name_keys_equal(const std::optional<std::string>& first, std::string_view second) {
  return first && name_key(*first) == name_key(second);
}

}  // namespace brellix::registry
