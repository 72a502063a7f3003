// The log output settings: what the operation log shows, the notice modes
// hidden from it and the span of the diagnostic log, under their revision.
// Built once with the router; store calls run on the blocking pool.
#pragma once

#include "admin/http/router.h"
#include "admin/settings/settings_routes.h"

namespace brellix::admin {

// GET and PUT /api/v1/settings/log-output.
http::Router log_output_routes(SettingsRoutesState state);

}  // namespace brellix::admin
