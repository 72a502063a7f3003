// The point settings and the point accounts of registered users: four
// routes sharing one limiter of store jobs.
// The state is built once with the router and shared by every request;
// store calls run on the blocking pool.
#pragma once

#include <atomic>
#include <memory>

#include "admin/http/router.h"
#include "observability/operation_log.h"
#include "points/point_repository.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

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

}  // namespace brellix::admin
