// Folding old metric buckets of one width into buckets of a wider one, and
// the retention of metric buckets, audit records and dated log files. Run by
// the metric worker on its own thread with its own connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "metrics/metric_error.h"

namespace brellix::persistence {
class Connection;
}

namespace brellix::metrics {

struct RollupStep {
  std::int64_t source_width = 60;
  std::int64_t target_width = 300;
  std::int64_t cutoff = 0;  // source rows that start before it are folded
};

struct RollupResult {
  std::uint64_t buckets = 0;  // target buckets produced (0: nothing left)
  std::uint64_t rows = 0;     // source rows folded
};

// Folds, one transaction per target bucket, at most `max_buckets` target
// buckets: the source rows before the cutoff, merged with a target row that
// already exists, replace it, and the folded rows are deleted. A target width
// that is not a larger multiple of the source width is ConstraintFailed.
std::expected<RollupResult, MetricError> rollup_metric_buckets(persistence::Connection& connection,
                                                               const RollupStep& step, std::uint64_t max_buckets);

struct MetricMaintenanceLimits {
  std::uint64_t rollup_budget = 1000;  // at least 1
  std::uint64_t delete_limit = 1000;   // at most 2^62
  std::int64_t now = 0;                // Unix seconds
  std::uint32_t retention_days = 90;   // at least 1
};

// Kept by the caller between calls; empty at first.
struct MetricMaintenanceState {
  bool has_cutoffs = false;
  std::int64_t retention_cutoff = 0;
  std::int64_t cutoff_300 = 0;
  std::int64_t cutoff_1800 = 0;
  std::int64_t cutoff_7200 = 0;
  bool has_last_run = false;
  std::int64_t last_run = 0;
};

enum class MaintenanceMark : std::uint8_t { Completed, Skipped, Failed };

struct MetricMaintenanceReport {
  std::uint64_t buckets_rolled_up = 0;
  std::uint64_t source_rows_rolled_up = 0;
  std::uint64_t metric_rows_deleted = 0;
  std::uint64_t audit_rows_deleted = 0;
  std::uint64_t rollup_millis = 0;
  MaintenanceMark mark = MaintenanceMark::Completed;
  MetricError error = MetricError::StorageFailed;  // Failed only
};

// Rollups, then expired buckets, then expired audit records. Skips (with the
// line "metric maintenance skipped after clock rollback") while the clock is
// behind the last run or would move a rollup cutoff backwards. The state
// changes only on completion.
MetricMaintenanceReport run_metric_maintenance(persistence::Connection& connection, MetricMaintenanceState& state,
                                               const MetricMaintenanceLimits& limits);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of Unix milliseconds, years 0 to 9999.
std::expected<std::string, MetricError> format_occurred_at(std::int64_t unix_millis);

// Dated log file names.
bool is_operation_log_file_name(std::string_view name);   // operations-YYYY-MM-DD.jsonl
bool is_diagnostic_log_file_name(std::string_view name);  // diagnostic-YYYYMMDD.log
bool is_channel_log_file_name(std::string_view name);     // <name>-YYYYMMDD.log

// Deletes the operation and diagnostic log files (resp. channel log files)
// directly in `folder` last written before now - days; stops at the first
// failure and answers its text.
std::expected<void, std::string> prune_operation_log_files(const std::filesystem::path& folder, std::int64_t now,
                                                           std::uint32_t retention_days);
std::expected<void, std::string> prune_channel_log_files(const std::filesystem::path& folder, std::int64_t now,
                                                         std::uint32_t retention_days);

}  // namespace brellix::metrics
