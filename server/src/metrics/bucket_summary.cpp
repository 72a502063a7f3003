#include "metrics/bucket_summary.h"

#include <cmath>
#include <limits>

namespace brellix::metrics {
namespace {

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

bool valid(const MetricBucketSummary& s) {
  return std::isfinite(s.cpu_average) && std::isfinite(s.cpu_maximum) && s.cpu_average >= 0 &&
         s.cpu_average <= s.cpu_maximum && std::isfinite(s.memory_average) && s.memory_average >= 0 &&
         s.memory_average <= static_cast<double>(s.memory_maximum) && s.memory_maximum < kTwoTo63 &&
         s.sample_count != 0 && s.sample_count < kTwoTo63;
}

// Sample-weighted mean over the rows that know the gauge.
template <typename Get>
std::expected<std::optional<double>, MergeError> weighted_gauge(std::span<const MetricBucketRow> rows, Get get) {
  double weighted = 0;
  double weight = 0;
  bool any = false;
  for (const auto& row : rows) {
    const std::optional<double> value = get(row.kpis);
    if (!value) continue;
    any = true;
    weighted += *value * static_cast<double>(row.summary.sample_count);
    weight += static_cast<double>(row.summary.sample_count);
  }
  if (!any) return std::optional<double>();
  const double mean = weighted / weight;
  if (!std::isfinite(mean)) return std::unexpected(MergeError::Overflow);
  return std::optional<double>(mean);
}

template <typename Get>
std::expected<std::optional<std::int64_t>, MergeError> summed_count(std::span<const MetricBucketRow> rows, Get get) {
  std::optional<std::int64_t> sum;
  for (const auto& row : rows) {
    const std::optional<std::int64_t> value = get(row.kpis);
    if (!value) continue;
    std::int64_t next = 0;
    if (__builtin_add_overflow(sum.value_or(0), *value, &next)) return std::unexpected(MergeError::Overflow);
    sum = next;
  }
  return sum;
}

}  // namespace

std::expected<MetricBucketSummary, MergeError> merge_bucket_summaries(const MetricBucketSummary& first,
                                                                      const MetricBucketSummary& second) {
  if (!valid(first) || !valid(second)) return std::unexpected(MergeError::InvalidSummary);
  const std::uint64_t count = first.sample_count + second.sample_count;  // both below 2^63: no wrap
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(MergeError::Overflow);
  }
  const double n1 = static_cast<double>(first.sample_count);
  const double n2 = static_cast<double>(second.sample_count);
  const double n = static_cast<double>(count);
  const double cpu_sum = first.cpu_average * n1 + second.cpu_average * n2;
  const double memory_sum = first.memory_average * n1 + second.memory_average * n2;
  const double cpu_average = cpu_sum / n;
  const double memory_average = memory_sum / n;
  if (!std::isfinite(cpu_sum) || !std::isfinite(memory_sum) || !std::isfinite(cpu_average) ||
      !std::isfinite(memory_average)) {
    return std::unexpected(MergeError::Overflow);
  }
  MetricBucketSummary merged{cpu_average, std::max(first.cpu_maximum, second.cpu_maximum), memory_average,
                             std::max(first.memory_maximum, second.memory_maximum), count};
  // Rounding of the means may leave them a hair above their maxima.
  merged.cpu_average = std::min(merged.cpu_average, merged.cpu_maximum);
  merged.memory_average = std::min(merged.memory_average, static_cast<double>(merged.memory_maximum));
  if (!valid(merged)) return std::unexpected(MergeError::InvalidSummary);
  return merged;
}

std::expected<MetricBucketRow, MergeError> fold_bucket_rows(std::span<const MetricBucketRow> rows) {
  if (rows.empty()) return std::unexpected(MergeError::InvalidSummary);
  MetricBucketRow out = rows.front();
  if (!valid(out.summary)) return std::unexpected(MergeError::InvalidSummary);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto merged = merge_bucket_summaries(out.summary, rows[i].summary);
    if (!merged) return std::unexpected(merged.error());
    out.summary = *merged;
  }
  MetricKpis& k = out.kpis;
#define BRELLIX_GAUGE(name)                                                         \
  {                                                                                 \
    auto value = weighted_gauge(rows, [](const MetricKpis& x) { return x.name; }); \
    if (!value) return std::unexpected(value.error());                              \
    k.name = *value;                                                                \
  }
  BRELLIX_GAUGE(online_users)
  BRELLIX_GAUGE(committed_files)
  BRELLIX_GAUGE(connected_links)
  BRELLIX_GAUGE(receive_bytes_per_second)
  BRELLIX_GAUGE(transmit_bytes_per_second)
  BRELLIX_GAUGE(disk_read_bytes_per_second)
  BRELLIX_GAUGE(disk_write_bytes_per_second)
#undef BRELLIX_GAUGE
#define BRELLIX_COUNT(name)                                                       \
  {                                                                               \
    auto value = summed_count(rows, [](const MetricKpis& x) { return x.name; }); \
    if (!value) return std::unexpected(value.error());                            \
    k.name = *value;                                                              \
  }
  BRELLIX_COUNT(searches)
  BRELLIX_COUNT(transfers)
  BRELLIX_COUNT(browses)
#undef BRELLIX_COUNT
  k.disk_free_bytes.reset();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->kpis.disk_free_bytes) {
      k.disk_free_bytes = it->kpis.disk_free_bytes;
      break;
    }
  }
  return out;
}

}  // namespace brellix::metrics
