// The assembly of the administration router: the base family with the web
// interface fallback, the route families of the services the server runs,
// the authentication routes and the main function's status and shutdown
// routes, all inside the authentication layer.
// Built once at start-up; the result is read-only and shared by every
// connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/access/auth.h"
#include "admin/http/router.h"
#include "observability/operation_log.h"
#include "persistence/backup_routes.h"
#include "persistence/restore_upload.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

inline constexpr std::string_view kListenerStatusPath = "/api/v1/status/zozi-diz-listeners";
inline constexpr std::string_view kWallopStatusPath = "/api/v1/status/unregistered-audit-wallop";

// The main function's family: two status documents and, when the operator
// chose a path for it, the shutdown route. Callbacks are safe on any thread.
struct MainFunctionRoutes {
  std::function<std::string()> listeners_json;
  std::function<std::string()> wallop_json;
  std::optional<std::string> shutdown_path;
  std::function<void()> request_shutdown;
};
http::Router main_function_routes(MainFunctionRoutes routes);

// The backup and restore handlers, each run on the blocking pool, with the
// acting administrator taken from the request's principal.
// kept alive by: the blocking pool outlives the router (both the server's)
// The upload (PUT /api/v1/admin/restore/file) streams: its body is read as it
// arrives and handed to the blocking receiver through a queue of a few
// pieces; `free_space` bounds what it may declare. The restore from a
// generation reads its body with the administration's document reader.
http::Router backup_restore_routes(persistence::backup_restore::BackupRoutes routes, runtime::BlockingPool& pool,
                                   persistence::backup_restore::FreeSpaceReader free_space =
                                       persistence::backup_restore::statvfs_free_space());

// The backup handlers' audit events as audit.recorded events of the
// operation log; records nothing without a log.
persistence::backup_restore::AuditEventSink backup_operation_log_sink(observability::OperationRecorder recorder);

// The base family: the web interface fallback (the base GET routes come
// with the management API).
http::Router build_admin_routes();

struct AssembledAdminRoutes {
  std::shared_ptr<const http::Router> router;
  http::Handler handler;  // the router inside the authentication layer
};

// Base, then `families` (merged by their owners in the fixed order), then
// authentication and the main function's family, inside the settings
// family revision layer and that inside the authentication layer.
AssembledAdminRoutes assemble_admin_routes(std::shared_ptr<const AdminAuthState> auth, http::Router families,
                                           MainFunctionRoutes main);

}  // namespace brellix::admin
