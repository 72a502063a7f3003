// The start-up registration page: whether the server starts when its user
// signs in. GET answers {"enabled"} (is a registration present); PUT
// {"enabled"} registers the running program or removes the registration,
// and records an admin.startup_registration.update audit row. The
// registration itself is the desktop's, reached through the store's
// `AutostartAccess`; every call of it runs on the blocking pool.
#pragma once

#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "settings/store/legacy_config_vars.h"

namespace brellix::admin {

inline constexpr std::string_view kStartupRegistrationPath = "/api/v1/admin/startup-registration";

extern const documents::DocumentSpec kStartupRegistrationDocument;

// kept alive by: the blocking pool outlives the router (both the server's)
http::Router startup_registration_routes(persistence::MainDatabase database, settings::AutostartAccess autostart,
                                         runtime::BlockingPool& pool);

}  // namespace brellix::admin
