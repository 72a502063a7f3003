#include "metrics/bucket_store.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "persistence/sqlite.h"

namespace brellix::metrics {
namespace {

using persistence::Statement;

constexpr std::string_view kColumns =
    "bucket_start_utc, bucket_width_seconds, cpu_average, cpu_maximum, memory_average, memory_maximum, "
    "sample_count, online_users, committed_files, connected_links, receive_bytes_per_second, "
    "transmit_bytes_per_second, searches, transfers, browses, disk_read_bytes_per_second, "
    "disk_write_bytes_per_second, disk_free_bytes";

std::expected<MetricBucketRow, MetricError> read_row(const Statement& s) {
  MetricBucketRow row;
  auto start = s.column_int64(0);
  auto width = s.column_int64(1);
  auto cpu_average = s.column_real(2);
  auto cpu_maximum = s.column_real(3);
  auto memory_average = s.column_real(4);
  auto memory_maximum = s.column_int64(5);
  auto samples = s.column_int64(6);
  if (!start || !width || !cpu_average || !cpu_maximum || !memory_average || !memory_maximum || !samples ||
      *memory_maximum < 0 || *samples < 0) {
    return std::unexpected(MetricError::StorageFailed);
  }
  row.bucket_start_utc = *start;
  row.bucket_width_seconds = *width;
  row.summary = {*cpu_average, *cpu_maximum, *memory_average, static_cast<std::uint64_t>(*memory_maximum),
                 static_cast<std::uint64_t>(*samples)};
  bool ok = true;
  auto real = [&](int index, std::optional<double>& out) {
    auto value = s.column_optional_real(index);
    if (!value) ok = false; else out = *value;
  };
  auto integer = [&](int index, std::optional<std::int64_t>& out) {
    auto value = s.column_optional_int64(index);
    if (!value) ok = false; else out = *value;
  };
  MetricKpis& k = row.kpis;
  real(7, k.online_users);
  real(8, k.committed_files);
  real(9, k.connected_links);
  real(10, k.receive_bytes_per_second);
  real(11, k.transmit_bytes_per_second);
  integer(12, k.searches);
  integer(13, k.transfers);
  integer(14, k.browses);
  real(15, k.disk_read_bytes_per_second);
  real(16, k.disk_write_bytes_per_second);
  integer(17, k.disk_free_bytes);
  if (!ok) return std::unexpected(MetricError::StorageFailed);
  return row;
}

std::expected<std::vector<MetricBucketRow>, MetricError> read_all(Statement& s) {
  std::vector<MetricBucketRow> rows;
  while (true) {
    auto step = s.step();
    if (!step) return std::unexpected(metric_error_of(step.error()));
    if (!*step) break;
    auto row = read_row(s);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
  return rows;
}

}  // namespace

std::expected<std::optional<MetricBucketRow>, MetricError> read_bucket(persistence::Connection& connection,
                                                                       std::int64_t start, std::int64_t width) {
  auto s = connection.prepare("SELECT " + std::string(kColumns) +
                              " FROM metric_buckets WHERE bucket_start_utc = ?1 AND bucket_width_seconds = ?2");
  if (!s) return std::unexpected(metric_error_of(s.error()));
  if (!s->bind(1, start) || !s->bind(2, width)) return std::unexpected(MetricError::StorageFailed);
  auto rows = read_all(*s);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<MetricBucketRow>();
  return std::optional<MetricBucketRow>(rows->front());
}

std::expected<std::vector<MetricBucketRow>, MetricError> read_buckets_in(persistence::Connection& connection,
                                                                         std::int64_t width, std::int64_t from,
                                                                         std::int64_t to) {
  auto s = connection.prepare("SELECT " + std::string(kColumns) +
                              " FROM metric_buckets WHERE bucket_width_seconds = ?1 AND bucket_start_utc >= ?2 AND "
                              "bucket_start_utc < ?3 ORDER BY bucket_start_utc");
  if (!s) return std::unexpected(metric_error_of(s.error()));
  if (!s->bind(1, width) || !s->bind(2, from) || !s->bind(3, to)) return std::unexpected(MetricError::StorageFailed);
  return read_all(*s);
}

std::expected<void, MetricError> write_bucket(persistence::Connection& connection, const MetricBucketRow& row) {
  auto s = connection.prepare("INSERT OR REPLACE INTO metric_buckets (" + std::string(kColumns) +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  if (!s) return std::unexpected(metric_error_of(s.error()));
  bool ok = s->bind(1, row.bucket_start_utc) && s->bind(2, row.bucket_width_seconds) &&
            s->bind(3, row.summary.cpu_average) && s->bind(4, row.summary.cpu_maximum) &&
            s->bind(5, row.summary.memory_average) &&
            s->bind(6, static_cast<std::int64_t>(row.summary.memory_maximum)) &&
            s->bind(7, static_cast<std::int64_t>(row.summary.sample_count));
  // A measurement that is absent or not finite is stored as NULL.
  auto real = [&](int index, const std::optional<double>& value) {
    if (ok) ok = static_cast<bool>(value && std::isfinite(*value) ? s->bind(index, *value) : s->bind_null(index));
  };
  auto integer = [&](int index, const std::optional<std::int64_t>& value) {
    if (ok) ok = static_cast<bool>(value ? s->bind(index, *value) : s->bind_null(index));
  };
  const MetricKpis& k = row.kpis;
  real(8, k.online_users);
  real(9, k.committed_files);
  real(10, k.connected_links);
  real(11, k.receive_bytes_per_second);
  real(12, k.transmit_bytes_per_second);
  integer(13, k.searches);
  integer(14, k.transfers);
  integer(15, k.browses);
  real(16, k.disk_read_bytes_per_second);
  real(17, k.disk_write_bytes_per_second);
  integer(18, k.disk_free_bytes);
  if (!ok) return std::unexpected(MetricError::StorageFailed);
  if (auto ran = s->run(); !ran) return std::unexpected(metric_error_of(ran.error()));
  return {};
}

std::optional<std::int64_t> statistics_range_seconds(std::string_view range) {
  if (range == "1h") return 3'600;
  if (range == "24h") return 86'400;
  if (range == "7d") return 7 * 86'400;
  if (range == "30d") return 30 * 86'400;
  if (range == "90d") return 90 * 86'400;
  return std::nullopt;
}

std::expected<std::vector<MetricBucketRow>, MetricError> read_statistics_rows(persistence::Connection& connection,
                                                                              std::int64_t now,
                                                                              std::int64_t range_seconds,
                                                                              std::uint32_t retention_days) {
  const std::int64_t retention = static_cast<std::int64_t>(std::max<std::uint32_t>(retention_days, 1)) * 86'400;
  const std::int64_t from = now - std::min(range_seconds, retention);
  auto s = connection.prepare("SELECT " + std::string(kColumns) +
                              " FROM metric_buckets WHERE bucket_start_utc >= ?1 ORDER BY bucket_start_utc, "
                              "bucket_width_seconds");
  if (!s) return std::unexpected(metric_error_of(s.error()));
  if (!s->bind(1, from)) return std::unexpected(MetricError::StorageFailed);
  return read_all(*s);
}

}  // namespace brellix::metrics
