// The management API's families beyond the management pages, assembled for
// the serving binary: linked servers with the link and redirect settings,
// the base routes, the statistics and realtime routes, the log-output, access-rule,
// login-compatibility and interface-locale settings and the point routes.
// Built once at start-up on one thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "admin/http/router.h"
#include "admin/links/linked_server_routes.h"
#include "admin/router_context.h"
#include "admin/statistics/realtime.h"
#include "observability/activity.h"
#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

struct ManagementApiParts {
  persistence::MainDatabase database;
  std::filesystem::path data_root;
  observability::OperationRecorder log;  // null: no log routes, no audit events
  std::shared_ptr<const observability::WallopDispatchCounters> wallop;
  // None: the linked-server changes and both settings pairs are not routes.
  std::optional<links::LinkedServerRepository> linked_servers;
  std::shared_ptr<const LinkRuntimeHooks> link_hooks = std::make_shared<const LinkRuntimeHooks>();
  std::shared_ptr<RealtimeKpiService> realtime;  // null: no realtime routes
  std::optional<AdminRouterContext> bootstrap;
  std::shared_ptr<const std::atomic<bool>> ready;
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
};

// Also makes sure the interface locale's row exists and applies it (a
// failure is written as an event line and the routes answer it later).
http::Router management_api_routes(ManagementApiParts parts);

}  // namespace brellix::admin
