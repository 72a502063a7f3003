// GET /api/v1/statistics: the stored metric buckets of a chosen range (the
// dashboard's processor and memory charts), the range clamped to the KPI
// retention. The query's `range` is "1h", "24h" (the default), "7d", "30d"
// or "90d"; any other word answers 400 invalid_range.
// The state is copied into every request; the read runs on the blocking
// pool over a connection of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "admin/http/router.h"
#include "metrics/bucket_summary.h"
#include "persistence/main_database.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

struct StatisticsRoutesState {
  persistence::MainDatabase database;
  // kept alive by: the scheduler, which outlives the router
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
};

http::Router statistics_routes(StatisticsRoutesState state);

// {"range":…,"points":[{"bucketStartUtc","bucketWidthSeconds","cpuAverage",
// "cpuMaximum","memoryAverage","memoryMaximum","sampleCount"}…]}; a
// measurement that is not finite is written as null.
std::string write_statistics_response(std::string_view range, std::span<const metrics::MetricBucketRow> rows);

}  // namespace brellix::admin
