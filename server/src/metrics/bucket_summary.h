// Metric buckets: the load summary of one `metric_buckets` row and its
// merge, the whole row with its key figures and how rows fold into a wider
// bucket, and the sample clock text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "runtime/clock.h"

namespace brellix::metrics {

struct MetricBucketSummary {
  double cpu_average = 0;
  double cpu_maximum = 0;
  double memory_average = 0;
  std::uint64_t memory_maximum = 0;
  std::uint64_t sample_count = 0;
  bool operator==(const MetricBucketSummary&) const = default;
};

enum class MergeError : std::uint8_t { InvalidSummary, Overflow };

// Weighted means by sample count, the larger maxima, summed counts.
std::expected<MetricBucketSummary, MergeError> merge_bucket_summaries(const MetricBucketSummary& first,
                                                                      const MetricBucketSummary& second);

// The key figures of a bucket; each may be unknown.
struct MetricKpis {
  std::optional<double> online_users;
  std::optional<double> committed_files;
  std::optional<double> connected_links;
  std::optional<double> receive_bytes_per_second;
  std::optional<double> transmit_bytes_per_second;
  std::optional<std::int64_t> searches;
  std::optional<std::int64_t> transfers;
  std::optional<std::int64_t> browses;
  std::optional<double> disk_read_bytes_per_second;
  std::optional<double> disk_write_bytes_per_second;
  std::optional<std::int64_t> disk_free_bytes;
  bool operator==(const MetricKpis&) const = default;
};

struct MetricBucketRow {
  std::int64_t bucket_start_utc = 0;
  std::int64_t bucket_width_seconds = 60;
  MetricBucketSummary summary;
  MetricKpis kpis;
};

// Folds rows, oldest first, into one row (start and width are the caller's):
// the summary by merge_bucket_summaries; gauges as the sample-weighted mean
// of the rows that know them; searches, transfers and browses summed; the
// free disk space of the latest row that knows it. Unknown everywhere stays
// unknown. An empty list is InvalidSummary.
std::expected<MetricBucketRow, MergeError> fold_bucket_rows(std::span<const MetricBucketRow> rows);

}  // namespace brellix::metrics
