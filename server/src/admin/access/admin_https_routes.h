// The four administration routes of the administration certificate under
// /api/v1/admin/admin-https: read the status, switch HTTPS on or off, check
// now, apply now. Every success answers the same status document; a
// failure answers {"error": code} (with `retryAfter` when too soon).
// Each request runs its work as one blocking job; no lock is held across it.
#pragma once

#include <memory>

#include "admin/http/router.h"
#include "admin_https/lifecycle.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

inline constexpr std::string_view kAdminHttpsPath = "/api/v1/admin/admin-https";

struct AdminHttpsRouteState {
  std::shared_ptr<admin_https::AdminHttps> https;  // null: every route answers 500
  runtime::BlockingPool* pool = nullptr;           // kept alive by: the server, which outlives the router
};

http::Router admin_https_routes(AdminHttpsRouteState state);

// 409 not_linked, admin_https_disabled, admin_https_busy; 429
// admin_https_too_soon with retryAfter; 503 admin_https_unavailable.
http::Response admin_https_error_response(const admin_https::AdminHttpsError& error);

}  // namespace brellix::admin
