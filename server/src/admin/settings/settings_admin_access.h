// The administration access page: who may reach the administration
// (exposure) and the administrator's login. GET and PUT carry an ETag, the
// fingerprint of {exposure, passwordConfigured}, which a PUT must name in
// If-Match; a PUT runs under the page's own one-permit mutex, stores the
// policy and credential (a given password hashed with Argon2id on the
// blocking pool) and hands the derived access to the running service.
// Nothing of the password is answered, logged or audited.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/router.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "settings/store/admin_access.h"

namespace brellix::admin {

inline constexpr std::string_view kAdminAccessSettingsPath = "/api/v1/admin/settings/admin-access";

extern const documents::DocumentSpec kAdminAccessSettingsDocument;

struct AdminAccessPageParts {
  persistence::MainDatabase database;
  runtime::BlockingPool* pool = nullptr;  // outlives the router (the server's)
  // Takes the derived access live (the service's apply_admin_access_change).
  std::function<void(const settings::EffectiveAdminAccess& access)> apply_change;
  // Whether remote administrators could be served over HTTPS now (an issued
  // certificate is installed and valid); unset reads as not. The page says
  // before and after a save that "lan" and "external" refuse them without it.
  std::function<bool()> https_usable;
};

// The ETag value of a policy: the fingerprint of {"exposure", "passwordConfigured"}.
std::uint64_t admin_access_fingerprint(const settings::StoredAdminAccessPolicy& policy);

http::Router admin_access_settings_routes(AdminAccessPageParts parts);

}  // namespace brellix::admin
