// Errors of the metrics side: the metric worker and its database work, and
// the process-metrics sampler. One byte each, with fixed texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace brellix::persistence {
struct SqliteError;
}

namespace brellix::metrics {

enum class MetricError : std::uint8_t {
  QueueClosed = 0,       // "metric command queue is closed"
  Busy = 1,              // "metric database is busy"
  ConstraintFailed = 2,  // "metric constraint failed"
  StorageFailed = 3,     // "metric storage failed"
  WorkerTaskFailed = 4,  // "metric worker task failed"
};

std::string_view describe(MetricError error);

// Busy or locked: Busy; a constraint violation: ConstraintFailed; anything
// else: StorageFailed.
MetricError metric_error_of(const persistence::SqliteError& error);

enum class ProcessMetricsErrorKind : std::uint8_t {
  Metric,               // wraps a MetricError
  IntervalNotPositive,  // "process metrics interval must be positive"
  NoRuntime,            // "process metrics worker needs the asynchronous runtime"
  Unavailable,          // "current process metrics are unavailable"
  TaskFailed,           // "process metrics task failed"
};

struct ProcessMetricsError {
  ProcessMetricsErrorKind kind = ProcessMetricsErrorKind::Unavailable;
  MetricError metric = MetricError::StorageFailed;  // Metric only
};

std::string_view describe(const ProcessMetricsError& error);

}  // namespace brellix::metrics
