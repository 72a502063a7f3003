// The small settings families of the administration API: the log output
// (what the operation log shows, hidden notice modes, the diagnostic span),
// the access rules of OpenNap logins, the login compatibility of imported
// Tolvane accounts, the interface locale, and the point settings with the
// point accounts. Each registrar takes the store it works on and, where the
// family records audit events, the operation log.
// States are built once with the router and shared by every request; store
// calls run on the blocking pool.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "admin/http/router.h"
#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "points/point_repository.h"
#include "runtime/scheduler.h"
#include "settings/store/ui_locale_section.h"

namespace brellix::admin::management {

// The interface-locale services over the protocol texts module's language
// packs and process-wide locale.
settings::UiLocaleServices texts_ui_locale_services();

struct SettingsRoutesState {
  persistence::MainDatabase database;
  observability::OperationRecorder recorder;  // null: no audit events
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
};

// GET and PUT /api/v1/settings/log-output.
http::Router log_output_routes(SettingsRoutesState state);
// GET and POST /api/v1/admin/access-control/rules, POST and DELETE
// /api/v1/admin/access-control/rules/{id}.
http::Router access_control_routes(SettingsRoutesState state);
// GET and PUT /api/v1/admin/settings/tolvane-compat.
http::Router tolvane_compat_routes(SettingsRoutesState state);
// GET and PUT /api/v1/settings/ui-locale.
http::Router ui_locale_routes(SettingsRoutesState state);

// The four point routes share one limiter of this many store jobs.
inline constexpr int kPointJobPermits = 4;

struct PointRoutesState {
  points::PointRepository repository;
  observability::OperationRecorder recorder;  // null: no audit events
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<std::atomic<int>> permits = std::make_shared<std::atomic<int>>(kPointJobPermits);
};

// GET and PUT /api/v1/admin/settings/points, GET
// /api/v1/admin/users/{id}/points, POST .../points/adjustments.
http::Router points_routes(PointRoutesState state);

}  // namespace brellix::admin::management
