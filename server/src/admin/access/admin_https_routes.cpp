#include "admin/access/admin_https_routes.h"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "admin/access/auth.h"
#include "admin/documents/enabled_document.h"
#include "admin/errors.h"
#include "support/time_text.h"

namespace brellix::admin {
namespace {

using admin_https::AdminHttpsError;
using http::Request;
using http::Response;

std::int64_t now_seconds() { return std::max<std::int64_t>(0, support::unix_seconds(std::chrono::system_clock::now())); }

std::optional<Response> refuse_without_context(const AdminHttpsRouteState& state, const Request& request) {
  if (request.extensions.get<AuthenticatedAdmin>() == nullptr) {
    Response response;
    response.status = 401;
    return response;
  }
  if (!state.https || state.pool == nullptr) {
    return http::text_response(500, "text/plain; charset=utf-8", "Missing request extension");
  }
  return std::nullopt;
}

Response status_answer(const admin_https::AdminHttpsResult<admin_https::AdminHttpsStatus>& status) {
  if (!status) return admin_https_error_response(status.error());
  return json_response(200, admin_https::admin_https_status_json(*status));
}

const AdminHttpsError kUnavailable{AdminHttpsError::Kind::Unavailable, 0};

runtime::Awaitable<Response> get_admin_https(AdminHttpsRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [https = state.https] { return admin_https::admin_https_status(*https, now_seconds()); };
  auto status = co_await runtime::run_blocking(*state.pool, std::move(job));
  co_return status ? status_answer(*status) : admin_https_error_response(kUnavailable);
}

runtime::Awaitable<Response> put_admin_https(AdminHttpsRouteState state, Request request) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto read = documents::read_json_document(request.headers, request.body, documents::kEnabledDocument);
  if (!read) co_return read.error().answer();
  const bool enabled = std::get<bool>((*read)[0]);
  auto job = [https = state.https, enabled] {
    return admin_https::set_admin_https_enabled(*https, enabled, now_seconds());
  };
  auto status = co_await runtime::run_blocking(*state.pool, std::move(job));
  co_return status ? status_answer(*status) : admin_https_error_response(kUnavailable);
}

// Check (false) or apply (true), then the status; the run's own result is
// recorded by the lifecycle, not answered.
runtime::Awaitable<Response> post_admin_https_action(AdminHttpsRouteState state, Request request, bool apply) {
  if (auto refused = refuse_without_context(state, request)) co_return std::move(*refused);
  auto job = [https = state.https, apply]() -> admin_https::AdminHttpsResult<admin_https::AdminHttpsStatus> {
    const auto now = now_seconds();
    auto ran = apply ? admin_https::apply_certificates_now(*https, now)
                     : admin_https::check_certificates_now(*https, now);
    if (!ran) return std::unexpected(ran.error());
    return admin_https::admin_https_status(*https, now_seconds());
  };
  auto status = co_await runtime::run_blocking(*state.pool, std::move(job));
  co_return status ? status_answer(*status) : admin_https_error_response(kUnavailable);
}

}  // namespace

Response admin_https_error_response(const AdminHttpsError& error) {
  switch (error.kind) {
    case AdminHttpsError::Kind::NotLinked:
      return error_response(409, "not_linked");
    case AdminHttpsError::Kind::Disabled:
      return error_response(409, "admin_https_disabled");
    case AdminHttpsError::Kind::Busy:
      return error_response(409, "admin_https_busy");
    case AdminHttpsError::Kind::TooSoon: {
      nlohmann::json body = {{"error", "admin_https_too_soon"}, {"retryAfter", error.retry_after}};
      return json_response(429, body.dump());
    }
    case AdminHttpsError::Kind::Unavailable:
      break;
  }
  return error_response(503, "admin_https_unavailable");
}

http::Router admin_https_routes(AdminHttpsRouteState state) {
  http::Router router;
  const std::string base(kAdminHttpsPath);
  router.route(base, "GET", http::bind_state<get_admin_https>(state));
  router.route(base, "PUT", http::bind_state<put_admin_https>(state));
  router.route(base + "/check", "POST",
               [state](Request request) { return post_admin_https_action(state, std::move(request), false); });
  router.route(base + "/apply", "POST",
               [state](Request request) { return post_admin_https_action(state, std::move(request), true); });
  return router;
}

}  // namespace brellix::admin
