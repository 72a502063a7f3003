#include "metrics/rollup.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/bucket_summary.h"
#include "metrics/bucket_store.h"
#include "observability/event_line.h"
#include "persistence/sqlite.h"
#include "support/civil_date.h"
#include "support/unicode.h"

namespace brellix::metrics {
namespace {

using persistence::Connection;

constexpr std::uint64_t kMaxDeleteLimit = std::uint64_t{1} << 62;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::unexpected<MetricError> fail(const persistence::SqliteError& error) {
  return std::unexpected(metric_error_of(error));
}

void roll_back(Connection& connection) {
  if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
}

// Folds the one target bucket that holds the oldest foldable source row.
std::expected<RollupResult, MetricError> fold_one(Connection& c, const RollupStep& step) {
  auto min_statement = c.prepare(
      "SELECT MIN(bucket_start_utc) FROM metric_buckets WHERE bucket_width_seconds = ?1 AND bucket_start_utc < ?2");
  if (!min_statement) return fail(min_statement.error());
  if (auto b = min_statement->bind(1, step.source_width); !b) return fail(b.error());
  if (auto b = min_statement->bind(2, step.cutoff); !b) return fail(b.error());
  auto row = min_statement->step();
  if (!row) return fail(row.error());
  auto oldest = min_statement->column_optional_int64(0);
  if (!oldest) return fail(oldest.error());
  if (!*oldest) return RollupResult{};

  const std::int64_t target_start = floor_div(**oldest, step.target_width) * step.target_width;
  std::int64_t target_end = 0;
  if (__builtin_add_overflow(target_start, step.target_width, &target_end)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  const std::int64_t end = std::min(target_end, step.cutoff);

  std::vector<MetricBucketRow> rows;
  if (auto existing = read_bucket(c, target_start, step.target_width); !existing) {
    return std::unexpected(existing.error());
  } else if (*existing) {
    rows.push_back(**existing);
  }
  auto sources = read_buckets_in(c, step.source_width, target_start, end);
  if (!sources) return std::unexpected(sources.error());
  const std::uint64_t folded = sources->size();
  rows.insert(rows.end(), sources->begin(), sources->end());

  auto merged = fold_bucket_rows(rows);
  if (!merged) return std::unexpected(MetricError::ConstraintFailed);
  merged->bucket_start_utc = target_start;
  merged->bucket_width_seconds = step.target_width;
  if (auto written = write_bucket(c, *merged); !written) return std::unexpected(written.error());

  auto erase = c.prepare(
      "DELETE FROM metric_buckets WHERE bucket_width_seconds = ?1 AND bucket_start_utc >= ?2 AND bucket_start_utc < ?3");
  if (!erase) return fail(erase.error());
  if (auto b = erase->bind(1, step.source_width); !b) return fail(b.error());
  if (auto b = erase->bind(2, target_start); !b) return fail(b.error());
  if (auto b = erase->bind(3, end); !b) return fail(b.error());
  if (auto ran = erase->run(); !ran) return fail(ran.error());
  return RollupResult{1, folded};
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename Match>
std::expected<void, std::string> prune_files(const std::filesystem::path& folder, std::int64_t now,
                                             std::uint32_t retention_days, Match match) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(folder, error);
  if (error) return std::unexpected(error.message());
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(retention_days), std::int64_t{86'400}, &span) ||
      __builtin_sub_overflow(now, span, &cutoff)) {
    return std::unexpected("log retention cutoff overflows");
  }
  if (cutoff < 0) return std::unexpected("log retention cutoff is before 1970");
  if (cutoff > static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max())) {
    return std::unexpected("log retention cutoff is invalid");
  }
  std::filesystem::directory_iterator it(canonical, error);
  if (error) return std::unexpected(error.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(error.message());
    const std::string name = it->path().filename().string();
    // Only names that are valid text are judged at all.
    if (!support::is_valid_utf8(name) || !match(name)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (!S_ISREG(info.st_mode)) continue;  // links and folders stay
    if (static_cast<std::int64_t>(info.st_mtime) < cutoff) {
      std::filesystem::remove(it->path(), error);
      if (error) return std::unexpected(error.message());
    }
  }
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace

std::expected<RollupResult, MetricError> rollup_metric_buckets(Connection& connection, const RollupStep& step,
                                                               std::uint64_t max_buckets) {
  if (step.source_width <= 0 || step.target_width <= step.source_width ||
      step.target_width % step.source_width != 0) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  RollupResult total;
  while (total.buckets < max_buckets) {
    if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    auto one = fold_one(connection, step);
    if (!one) {
      roll_back(connection);
      return std::unexpected(one.error());
    }
    if (one->buckets == 0) {
      roll_back(connection);
      break;
    }
    if (auto committed = connection.execute_batch("COMMIT"); !committed) {
      roll_back(connection);
      return fail(committed.error());
    }
    total.buckets += one->buckets;
    total.rows += one->rows;
  }
  return total;
}

std::expected<std::string, MetricError> format_occurred_at(std::int64_t unix_millis) {
  const std::int64_t days = floor_div(unix_millis, 86'400'000);
  const std::int64_t in_day = unix_millis - days * 86'400'000;
  const auto [year, month, day] = support::civil_from_days(days);
  if (year < 0 || year > 9999) return std::unexpected(MetricError::ConstraintFailed);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

MetricMaintenanceReport run_metric_maintenance(Connection& connection, MetricMaintenanceState& state,
                                               const MetricMaintenanceLimits& limits) {
  MetricMaintenanceReport report;
  auto failed = [&](MetricError error) {
    roll_back(connection);
    MetricMaintenanceReport out;
    out.mark = MaintenanceMark::Failed;
    out.error = error;
    return out;
  };
  auto skipped = [] {
    observability::write_event_line("metric maintenance skipped after clock rollback");
    MetricMaintenanceReport out;
    out.mark = MaintenanceMark::Skipped;
    return out;
  };
  const std::int64_t n = limits.now;
  if (state.has_last_run && n < state.last_run) return skipped();
  if (limits.rollup_budget == 0 || limits.retention_days == 0) return failed(MetricError::ConstraintFailed);
  if (limits.delete_limit > kMaxDeleteLimit) return failed(MetricError::ConstraintFailed);

  std::int64_t retention = 0;
  std::int64_t r = 0;
  std::int64_t back_1 = 0;
  std::int64_t back_7 = 0;
  std::int64_t back_30 = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(limits.retention_days), std::int64_t{86'400}, &retention) ||
      __builtin_sub_overflow(n, retention, &r) || __builtin_sub_overflow(n, std::int64_t{86'400}, &back_1) ||
      __builtin_sub_overflow(n, std::int64_t{604'800}, &back_7) ||
      __builtin_sub_overflow(n, std::int64_t{2'592'000}, &back_30)) {
    return failed(MetricError::ConstraintFailed);
  }
  const std::int64_t cutoff_300 = floor_div(back_1, 300) * 300;
  const std::int64_t cutoff_1800 = floor_div(back_7, 1800) * 1800;
  const std::int64_t cutoff_7200 = floor_div(back_30, 7200) * 7200;
  if (state.has_cutoffs &&
      (cutoff_300 < state.cutoff_300 || cutoff_1800 < state.cutoff_1800 || cutoff_7200 < state.cutoff_7200)) {
    return skipped();
  }

  // Rollups.
  const struct {
    RollupStep step;
    std::uint32_t min_days;
  } steps[] = {{{60, 300, cutoff_300}, 2}, {{300, 1800, cutoff_1800}, 8}, {{1800, 7200, cutoff_7200}, 31}};
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t budget = limits.rollup_budget;
  for (const auto& entry : steps) {
    if (budget == 0) break;
    if (limits.retention_days < entry.min_days) continue;
    while (budget > 0) {
      auto result = rollup_metric_buckets(connection, entry.step, 1);
      if (!result) return failed(result.error());
      if (result->buckets == 0) break;
      if (result->buckets > budget) return failed(MetricError::StorageFailed);
      budget -= result->buckets;
      if (__builtin_add_overflow(report.buckets_rolled_up, result->buckets, &report.buckets_rolled_up) ||
          __builtin_add_overflow(report.source_rows_rolled_up, result->rows, &report.source_rows_rolled_up)) {
        return failed(MetricError::StorageFailed);
      }
      std::this_thread::yield();
    }
  }
  if (report.buckets_rolled_up > 0) {
    report.rollup_millis = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  }

  // Expired metric buckets, oldest first across all widths.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return failed(metric_error_of(begun.error()));
  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
  {
    auto select = connection.prepare(
        "SELECT bucket_start_utc,bucket_width_seconds FROM metric_buckets WHERE bucket_width_seconds=?1 AND "
        "bucket_start_utc<=?2 ORDER BY bucket_start_utc LIMIT ?3");
    if (!select) return failed(metric_error_of(select.error()));
    for (const std::int64_t width : {60, 300, 1800, 7200}) {
      std::int64_t last_start = 0;
      if (__builtin_sub_overflow(r, width, &last_start)) continue;
      select->reset();
      if (!select->bind(1, width) || !select->bind(2, last_start) ||
          !select->bind(3, static_cast<std::int64_t>(limits.delete_limit))) {
        return failed(MetricError::StorageFailed);
      }
      while (true) {
        auto row = select->step();
        if (!row) return failed(metric_error_of(row.error()));
        if (!*row) break;
        auto start = select->column_int64(0);
        auto w = select->column_int64(1);
        if (!start || !w) return failed(MetricError::StorageFailed);
        candidates.emplace_back(*start, *w);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.size() > limits.delete_limit) candidates.resize(static_cast<std::size_t>(limits.delete_limit));
  {
    auto erase = connection.prepare("DELETE FROM metric_buckets WHERE bucket_start_utc=?1 AND bucket_width_seconds=?2");
    if (!erase) return failed(metric_error_of(erase.error()));
    for (const auto& [start, width] : candidates) {
      std::int64_t end = 0;
      if (__builtin_add_overflow(start, width, &end)) return failed(MetricError::ConstraintFailed);
      if (end > r) continue;
      erase->reset();
      if (!erase->bind(1, start) || !erase->bind(2, width)) return failed(MetricError::StorageFailed);
      auto changed = erase->run();
      if (!changed) return failed(metric_error_of(changed.error()));
      if (*changed != 1) return failed(MetricError::StorageFailed);
      ++report.metric_rows_deleted;
    }
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    return failed(metric_error_of(committed.error()));
  }

  // Expired audit records.
  std::int64_t cutoff_ms = 0;
  if (__builtin_mul_overflow(r, std::int64_t{1000}, &cutoff_ms)) return failed(MetricError::ConstraintFailed);
  auto cutoff_text = format_occurred_at(cutoff_ms);
  if (!cutoff_text) return failed(cutoff_text.error());
  auto audit = connection.prepare(
      "DELETE FROM audit_events WHERE id IN (SELECT id FROM audit_events WHERE occurred_at < ?1 ORDER BY occurred_at "
      "LIMIT ?2)");
  if (!audit) return failed(metric_error_of(audit.error()));
  if (!audit->bind_text(1, *cutoff_text) || !audit->bind(2, static_cast<std::int64_t>(limits.delete_limit))) {
    return failed(MetricError::StorageFailed);
  }
  auto removed = audit->run();
  if (!removed) return failed(metric_error_of(removed.error()));
  report.audit_rows_deleted = static_cast<std::uint64_t>(*removed);

  state.has_cutoffs = true;
  state.retention_cutoff = r;
  state.cutoff_300 = cutoff_300;
  state.cutoff_1800 = cutoff_1800;
  state.cutoff_7200 = cutoff_7200;
  state.has_last_run = true;
  state.last_run = n;
  report.mark = MaintenanceMark::Completed;
  return report;
}

bool is_operation_log_file_name(std::string_view name) {
  return name.size() == 27 && name.starts_with("operations-") && name.ends_with(".jsonl") &&
         all_digits(name.substr(11, 4)) && name[15] == '-' && all_digits(name.substr(16, 2)) && name[18] == '-' &&
         all_digits(name.substr(19, 2));
}

bool is_diagnostic_log_file_name(std::string_view name) {
  return name.size() == 23 && name.starts_with("diagnostic-") && all_digits(name.substr(11, 8)) &&
         name.ends_with(".log");
}

bool is_channel_log_file_name(std::string_view name) {
  if (name.size() < 14 || !name.ends_with(".log")) return false;
  const std::size_t dash = name.rfind('-');
  return dash != std::string_view::npos && dash != 0 && dash == name.size() - 13 &&
         all_digits(name.substr(dash + 1, 8));
}

std::expected<void, std::string> prune_operation_log_files(const std::filesystem::path& folder, std::int64_t now,
                                                           std::uint32_t retention_days) {
  return prune_files(folder, now, retention_days, [](std::string_view name) {
    return is_operation_log_file_name(name) || is_diagnostic_log_file_name(name);
  });
}

std::expected<void, std::string> prune_channel_log_files(const std::filesystem::path& folder, std::int64_t now,
                                                         std::uint32_t retention_days) {
  // "diagnostic-YYYYMMDD.log" is shaped like a channel log too, but it is the
  // diagnostic log (no channel writes under that name) and keeps the metric
  // retention of prune_operation_log_files.
  return prune_files(folder, now, retention_days, [](std::string_view name) {
    return is_channel_log_file_name(name) && !is_diagnostic_log_file_name(name);
  });
}

}  // namespace brellix::metrics
