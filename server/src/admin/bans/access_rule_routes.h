// The access rules of OpenNap logins: host names and addresses, each with
// the action the login path applies to a matching source. Every change
// records an audit event; the login path reads the rules afresh at each
// attempt, so a change holds from the next login on.
// Built once with the router; store calls run on the blocking pool.
#pragma once

#include "admin/http/router.h"
#include "admin/settings/settings_routes.h"

namespace brellix::admin {

// GET and POST /api/v1/admin/access-control/rules, POST and DELETE
// /api/v1/admin/access-control/rules/{id}.
http::Router access_control_routes(SettingsRoutesState state);

}  // namespace brellix::admin
