// The dashboard's routes: the Server-Sent Events stream of the realtime
// frames (the latest frame at once, then each newer one, a heartbeat every
// 15 s while none comes) and the KPI history of the 13 dashboard series.
// The stream counts as a realtime view from its first poll until it is
// dropped; the service's locks are held only to copy.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "admin/http/router.h"
#include "admin/statistics/realtime.h"

namespace brellix::admin {

struct RealtimeRoutesState {
  std::shared_ptr<RealtimeKpiService> service;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
};

// GET /api/v1/realtime/metrics and GET /api/v1/dashboard/history.
http::Router realtime_routes(RealtimeRoutesState state);

// {"series":[{"id","expectedCadenceSeconds","points":[{"sampledAtUtc","value"}]}]}
// of the ten stored series and the searches, transfers and browses of the
// activity minutes, in the series' code order.
std::string write_dashboard_history(RealtimeKpiService& service);

}  // namespace brellix::admin
