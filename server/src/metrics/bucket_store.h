// Reading and writing whole `metric_buckets` rows, and the rows of the
// statistics view. Run on the caller's connection and in its transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/bucket_summary.h"
#include "metrics/metric_error.h"

namespace brellix::persistence {
class Connection;
}

namespace brellix::metrics {

std::expected<std::optional<MetricBucketRow>, MetricError> read_bucket(persistence::Connection& connection,
                                                                       std::int64_t start, std::int64_t width);

// Rows of one width with from <= start < to, oldest first.
std::expected<std::vector<MetricBucketRow>, MetricError> read_buckets_in(persistence::Connection& connection,
                                                                         std::int64_t width, std::int64_t from,
                                                                         std::int64_t to);

// INSERT OR REPLACE of the row.
std::expected<void, MetricError> write_bucket(persistence::Connection& connection, const MetricBucketRow& row);

// The statistics ranges "1h", "24h", "7d", "30d", "90d" in seconds; nothing
// for any other text.
std::optional<std::int64_t> statistics_range_seconds(std::string_view range);

// Every bucket that starts at or after now - range, the range clamped to the
// retention days, ordered by start and width.
std::expected<std::vector<MetricBucketRow>, MetricError> read_statistics_rows(persistence::Connection& connection,
                                                                              std::int64_t now,
                                                                              std::int64_t range_seconds,
                                                                              std::uint32_t retention_days);

}  // namespace brellix::metrics
