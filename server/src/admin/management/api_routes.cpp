#include "admin/management/api_routes.h"

#include "admin/bans/access_rule_routes.h"
#include "admin/import/tolvane_compat_routes.h"
#include "admin/logs/base_routes.h"
#include "admin/logs/log_output_routes.h"
#include "admin/settings/settings_routes.h"
#include "admin/statistics/realtime_routes.h"
#include "admin/statistics/statistics_routes.h"
#include "admin/users/point_routes.h"
#include "settings/store/ui_locale_section.h"
#include "support/event_line.h"

namespace brellix::admin {

http::Router management_api_routes(ManagementApiParts parts) {
  http::Router router;
  if (parts.linked_servers) {
    router.merge(linked_server_routes(LinkedServerRoutesState{*parts.linked_servers, parts.pool, parts.link_hooks}));
  }
  BaseRouterState base;
  base.bootstrap = parts.bootstrap;
  base.log = parts.log;
  if (parts.wallop) base.wallop = parts.wallop;
  base.log_output = parts.database;
  base.settings = parts.database;
  base.data_root = parts.data_root;
  if (parts.ready) base.ready = parts.ready;
  base.pool = parts.pool;
  base.clock = parts.clock;
  base.executor = parts.executor;
  // The stored metric buckets, within the stored retention.
  router.merge(statistics_routes(StatisticsRoutesState{parts.database, parts.pool, parts.clock}));
  router.merge(base_routes(std::move(base)));
  if (parts.realtime) router.merge(realtime_routes(RealtimeRoutesState{parts.realtime}));

  const SettingsRoutesState settings{parts.database, parts.log, parts.pool, parts.clock};
  router.merge(log_output_routes(settings));
  router.merge(access_control_routes(settings));
  router.merge(tolvane_compat_routes(settings));
  router.merge(ui_locale_routes(settings));
  // The balance listener that tells linked servers of an adjustment is the
  // link synchronisation's; until it runs, adjustments stay local.
  router.merge(points_routes(PointRoutesState{points::PointRepository{parts.database, nullptr}, parts.log, parts.pool}));

  if (auto ensured = settings::ensure_management_ui_locale(parts.database, texts_ui_locale_services()); !ensured) {
    support::write_event_line("BRELLIX_UI_LOCALE_DEGRADED stage=router error=" + settings::describe(ensured.error()));
  }
  return router;
}

}  // namespace brellix::admin
