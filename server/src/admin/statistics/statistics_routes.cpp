#include "admin/statistics/statistics_routes.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "admin/documents/reader.h"
#include "admin/errors.h"
#include "metrics/bucket_store.h"
#include "persistence/hourly_backup.h"

namespace brellix::admin {

namespace {

using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

constexpr std::array<FieldSpec, 1> kStatisticsFields{{
    {"range", FieldKind::Text, Presence::Optional},
}};
constexpr documents::DocumentSpec kStatisticsQuery{"StatisticsQuery", kStatisticsFields};
constexpr std::string_view kDefaultRange = "24h";

nlohmann::ordered_json measurement(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

runtime::Awaitable<http::Response> get_statistics(StatisticsRoutesState state, http::Request request) {
  http::Response response;
  auto query = documents::read_query_document(request.target, kStatisticsQuery);
  if (!query) co_return query.error().answer();
  std::string range(kDefaultRange);
  if (const auto* text = std::get_if<std::string>(&(*query)[0])) range = *text;
  const auto seconds = metrics::statistics_range_seconds(range);
  if (!seconds) co_return error_response(400, "invalid_range");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock->system_now().time_since_epoch()).count();
  auto job = [database = state.database, now,
              seconds = *seconds]() -> std::expected<std::vector<metrics::MetricBucketRow>, bool> {
    auto connection = persistence::open_main_database(database);
    if (!connection) return std::unexpected(false);
    auto retention = persistence::backup_restore::read_stored_retention_days(*connection);
    if (!retention) return std::unexpected(false);
    auto rows = metrics::read_statistics_rows(*connection, now, seconds, *retention);
    if (!rows) return std::unexpected(false);
    return std::move(*rows);
  };
  auto answered = co_await runtime::run_blocking(*state.pool, std::move(job));
  if (!answered || !*answered) {
    response = error_response(503, "statistics_unavailable");
  } else {
    response = json_response(200, write_statistics_response(range, **answered));
    response.headers.set("cache-control", "no-store");
  }
  co_return response;
}

}  // namespace

std::string write_statistics_response(std::string_view range, std::span<const metrics::MetricBucketRow> rows) {
  auto points = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json point;
    point["bucketStartUtc"] = row.bucket_start_utc;
    point["bucketWidthSeconds"] = row.bucket_width_seconds;
    point["cpuAverage"] = measurement(row.summary.cpu_average);
    point["cpuMaximum"] = measurement(row.summary.cpu_maximum);
    point["memoryAverage"] = measurement(row.summary.memory_average);
    point["memoryMaximum"] = row.summary.memory_maximum;
    point["sampleCount"] = row.summary.sample_count;
    points.push_back(std::move(point));
  }
  nlohmann::ordered_json document;
  document["range"] = range;
  document["points"] = std::move(points);
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Router statistics_routes(StatisticsRoutesState state) {
  http::Router router;
  router.route("/api/v1/statistics", "GET", http::bind_state<get_statistics>(state));
  return router;
}

}  // namespace brellix::admin
