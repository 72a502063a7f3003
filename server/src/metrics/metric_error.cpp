#include "metrics/metric_error.h"

#include "persistence/sqlite.h"

namespace brellix::metrics {

std::string_view describe(MetricError error) {
  switch (error) {
    case MetricError::QueueClosed:
      return "metric command queue is closed";
    case MetricError::Busy:
      return "metric database is busy";
    case MetricError::ConstraintFailed:
      return "metric constraint failed";
    case MetricError::StorageFailed:
      return "metric storage failed";
    case MetricError::WorkerTaskFailed:
      return "metric worker task failed";
  }
  return "metric storage failed";
}

MetricError metric_error_of(const persistence::SqliteError& error) {
  if (error.kind == persistence::SqliteErrorKind::Sqlite) {
    const int primary = error.primary_code();
    if (primary == 5 || primary == 6) return MetricError::Busy;
    if (primary == 19) return MetricError::ConstraintFailed;
  }
  return MetricError::StorageFailed;
}

std::string_view describe(const ProcessMetricsError& error) {
  switch (error.kind) {
    case ProcessMetricsErrorKind::Metric:
      return describe(error.metric);
    case ProcessMetricsErrorKind::IntervalNotPositive:
      return "process metrics interval must be positive";
    case ProcessMetricsErrorKind::NoRuntime:
      return "process metrics worker needs the asynchronous runtime";
    case ProcessMetricsErrorKind::Unavailable:
      return "current process metrics are unavailable";
    case ProcessMetricsErrorKind::TaskFailed:
      return "process metrics task failed";
  }
  return "process metrics task failed";
}

}  // namespace brellix::metrics
