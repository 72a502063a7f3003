// The base routes of the administration API that the web interface calls
// first and most often: readiness, the status document that bootstraps the
// interface, the operation-log writers' health, and the live operation log
// with its history pages.
// The state is built once with the router and shared by every request; the
// readiness flag and the health counters are read without a lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "admin/http/router.h"
#include "admin/router_context.h"
#include "observability/activity.h"
#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

struct BaseRouterState {
  // None: GET /api/v1/status answers 503 bootstrap_unavailable.
  std::optional<AdminRouterContext> bootstrap;
  // Null: the health and log routes answer 503 observability_unavailable.
  observability::OperationRecorder log;
  std::shared_ptr<const observability::WallopDispatchCounters> wallop =
      std::make_shared<const observability::WallopDispatchCounters>();
  // Where the log-output settings live; none: every category shows.
  std::optional<persistence::MainDatabase> log_output;
  // Where the interface locale lives, with the data root's language packs;
  // none: the status document is the bootstrap copy.
  std::optional<persistence::MainDatabase> settings;
  std::filesystem::path data_root;
  // Set once the administration service runs; never cleared.
  std::shared_ptr<const std::atomic<bool>> ready = std::make_shared<const std::atomic<bool>>(false);
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;  // where stream followers run
};

// GET /api/v1/ready, /api/v1/status, /api/v1/logs/health, /api/v1/logs/stream
// and /api/v1/logs/history.
http::Router base_routes(BaseRouterState state);

// The status document, members in their fixed order.
std::string write_status_document(const AdminRouterContext& context,
                                  const std::optional<std::map<std::string, std::string>>& locale_entries,
                                  const std::map<std::string, std::string>& locale_names);

}  // namespace brellix::admin
