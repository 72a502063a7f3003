// The state of the small settings families stored in main.sqlite (the log
// output, the access rules, the Tolvane login compatibility and the
// interface locale), and the interface-locale family itself. Each registrar
// takes the store it works on and, where the family records audit events,
// the operation log.
// States are built once with the router and shared by every request; store
// calls run on the blocking pool.
#pragma once

#include "admin/http/router.h"
#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"
#include "settings/store/ui_locale_section.h"

namespace brellix::admin {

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

// GET and PUT /api/v1/settings/ui-locale.
http::Router ui_locale_routes(SettingsRoutesState state);

}  // namespace brellix::admin
