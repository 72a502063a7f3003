#include "admin/routes.h"

#include "admin/auth_routes.h"
#include "admin/embedded_files.h"
#include "admin/errors.h"
#include "admin/family_revision.h"
#include "admin/middleware.h"
#include "observability/recorders.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::admin {
namespace {

namespace backup = persistence::backup_restore;

// The restore upload is taken whole into memory until it streams; the cap
// keeps one request from exhausting the process.
constexpr std::size_t kRestoreUploadLimit = std::size_t{1} << 30;

http::Response json_response(std::string body) { return http::text_response(200, "application/json", std::move(body)); }

runtime::Awaitable<http::Response> run_backup_handler(runtime::BlockingPool* pool, backup::AdminHandler handler,
                                                      http::Request request) {
  backup::AdminRequest plain;
  plain.method = request.method;
  plain.path = std::string(request.path());
  for (const auto& field : request.headers.fields()) plain.headers.push_back(field);
  plain.body = std::move(request.body);
  if (const auto* admin = request.extensions.get<AuthenticatedAdmin>()) {
    plain.admin = backup::AuthenticatedAdmin{admin->username};
  }
  auto job = [handler = std::move(handler), plain = std::move(plain)] { return handler(plain); };
  auto answered = co_await runtime::run_blocking(*pool, std::move(job));
  http::Response response;
  if (!answered) {
    response = error_response(503, "backup_restore_unavailable");
  } else {
    response.status = static_cast<unsigned>(answered->status);
    for (auto& [name, value] : answered->headers) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(answered->body);
  }
  co_return response;
}

}  // namespace

http::Router main_function_routes(MainFunctionRoutes routes) {
  http::Router router;
  auto shared = std::make_shared<const MainFunctionRoutes>(std::move(routes));
  router.route(kListenerStatusPath, "GET", [shared](http::Request) -> runtime::Awaitable<http::Response> {
    co_return json_response(shared->listeners_json());
  });
  router.route(kWallopStatusPath, "GET", [shared](http::Request) -> runtime::Awaitable<http::Response> {
    co_return json_response(shared->wallop_json());
  });
  if (shared->shutdown_path) {
    router.route(*shared->shutdown_path, "POST", [shared](http::Request) -> runtime::Awaitable<http::Response> {
      shared->request_shutdown();
      http::Response response;
      response.status = 204;
      co_return response;
    });
  }
  return router;
}

http::Router backup_restore_routes(backup::BackupRoutes routes, runtime::BlockingPool& pool) {
  http::Router router;
  for (auto& route : routes.routes) {
    router.route(
        route.path, route.method,
        [pool = &pool, handler = route.handler](http::Request request) {
          return run_backup_handler(pool, handler, std::move(request));
        },
        route.body_limit_off ? kRestoreUploadLimit : http::kDefaultBodyLimit);
  }
  return router;
}

backup::AuditEventSink backup_operation_log_sink(observability::OperationRecorder recorder) {
  if (!recorder) return {};
  return [recorder](const backup::AuditEventRecord& event) {
    using observability::AuditAction;
    using observability::AuditOutcome;
    AuditAction action = AuditAction::DatabaseBackupManual;
    if (event.action == observability::audit_action_text(AuditAction::DatabaseRestoreStage)) {
      action = AuditAction::DatabaseRestoreStage;
    } else if (event.action != observability::audit_action_text(AuditAction::DatabaseBackupManual)) {
      return;  // an action this sink does not know is not recorded under another name
    }
    AuditOutcome outcome = AuditOutcome::Success;
    for (auto candidate : {AuditOutcome::Success, AuditOutcome::Applied, AuditOutcome::Rejected, AuditOutcome::Failure}) {
      if (observability::audit_outcome_text(candidate) == event.outcome) outcome = candidate;
    }
    observability::record_audit_recorded_event(recorder, event.actor, action, event.target, outcome);
  };
}

http::Router build_admin_routes() {
  http::Router router;
  router.fallback([](http::Request request) -> runtime::Awaitable<http::Response> {
    co_return serve_ui_fallback(request.path());
  });
  return router;
}

AssembledAdminRoutes assemble_admin_routes(std::shared_ptr<const AdminAuthState> auth, http::Router families,
                                           MainFunctionRoutes main) {
  auto router = std::make_shared<http::Router>(build_admin_routes());
  router->merge(std::move(families));
  router->merge(register_auth_routes(auth));
  router->merge(main_function_routes(std::move(main)));
  std::shared_ptr<const http::Router> shared = router;
  http::Handler inner = [shared](http::Request request) { return shared->dispatch(std::move(request)); };
  // The family revision layer touches only the settings pages' paths.
  return AssembledAdminRoutes{shared, admin_auth_middleware(std::move(auth), family_revision_layer(std::move(inner)))};
}

}  // namespace brellix::admin
