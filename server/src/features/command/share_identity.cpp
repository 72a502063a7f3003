#include "features/command/share_identity.h"

namespace brellix::features {

shares::ShareSessionIdentity share_identity_of_terminal(const registry::SessionKey& key) {
  return shares::ShareSessionIdentity{key.session_id.bytes, key.generation};
}

}  // namespace brellix::features
