// The share identity a terminal's share session is registered under: what
// the share step registers a list with and what the share totals read it
// back by.
#pragma once

#include "registry/session_key.h"
#include "shares/share_identity.h"

namespace brellix::features {

shares::ShareSessionIdentity share_identity_of_terminal(const registry::SessionKey& key);

}  // namespace brellix::features
