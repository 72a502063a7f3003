// The settings page of generated passwords: whether they may be issued and
// whether a secret is stored, and the switch with an optional new secret
// derived from the operator's text. The secret never leaves the server and
// no audit event carries it.
// One request per task; the store calls run as jobs on the blocking pool.
#pragma once

#include "admin/http/router.h"
#include "admin/management/management_routes.h"

namespace brellix::admin {

inline constexpr std::string_view kGeneratedPasswordSettingsPath = "/api/v1/admin/settings/generated-password";

// GET and PUT of the settings path, over the backend's database.
void add_generated_password_routes(http::Router& router, const ManagementState& state);

}  // namespace brellix::admin
