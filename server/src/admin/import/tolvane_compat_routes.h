// The login compatibility of imported Tolvane accounts: whether their cryptid
// logins are accepted, and the key they need, which is stored but never
// answered and never written to an audit event.
// Built once with the router; store calls run on the blocking pool.
#pragma once

#include "admin/http/router.h"
#include "admin/settings/settings_routes.h"

namespace brellix::admin {

// GET and PUT /api/v1/admin/settings/tolvane-compat.
http::Router tolvane_compat_routes(SettingsRoutesState state);

}  // namespace brellix::admin
