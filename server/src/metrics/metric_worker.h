// The metric worker: a dedicated thread with its own connection to
// main.sqlite that turns each completed minute of process figures into a
// 60-second metric bucket, then runs the bucket, audit and log-file
// retention. Commands arrive through a bounded queue; each carries its reply.
// Thread-safety: the handle may be copied and used from any thread; its
// calls block until the worker answers (call them from the blocking pool or
// a plain thread).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "metrics/bucket_summary.h"
#include "metrics/metric_error.h"
#include "observability/wall_clock.h"
#include "persistence/main_database.h"

namespace brellix::metrics {

// One completed minute: the key figures from the realtime side (none when
// no consumer answered), the minute's time, the CPU mean (percent of one
// processor) and the resident memory.
struct MinuteProcessRecord {
  std::optional<MetricKpis> kpis;
  std::int64_t minute_unix_seconds = 0;
  double cpu_mean_percent = 0;
  std::uint64_t memory_bytes = 0;
};

struct MetricWorkerSettings {
  std::uint32_t retention_days = 90;              // 0 is taken as 90
  std::uint32_t channel_log_retention_days = 90;  // 0 is taken as 90
  std::filesystem::path log_dir;                  // empty: no log-file retention
};

class MetricWorkerHandle {
 public:
  struct Shared;
  explicit MetricWorkerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Stores the minute (merging with a bucket of the same minute), then runs
  // maintenance and both log prunes; their failures are logged, not
  // returned. Waits for room in the queue.
  std::expected<void, MetricError> record_minute(const MinuteProcessRecord& record) const;
  std::expected<void, MetricError> update_settings(const MetricWorkerSettings& settings) const;
  // The stop command: "metric command queue is closed" when the worker is
  // gone or dropped the reply.
  std::expected<void, MetricError> stop() const;
  // Waits for the thread; its own result.
  std::expected<void, MetricError> join() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Opens and verifies the worker's connection (a failure is its kind) and
// starts the thread.
std::expected<MetricWorkerHandle, MetricError> start_metric_worker(const persistence::MainDatabase& database,
                                                                   unsigned processors,
                                                                   observability::WallClock clock = {});

inline std::expected<void, MetricError> record_minute_process_metrics(const MetricWorkerHandle& worker,
                                                                      const MinuteProcessRecord& record) {
  return worker.record_minute(record);
}
inline std::expected<void, MetricError> stop_metric_worker(const MetricWorkerHandle& worker) { return worker.stop(); }
inline std::expected<void, MetricError> join_metric_worker(const MetricWorkerHandle& worker) { return worker.join(); }

}  // namespace brellix::metrics
