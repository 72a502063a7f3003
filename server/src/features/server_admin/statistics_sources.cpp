#include "features/server_admin/statistics_sources.h"

#include <limits>
#include <utility>

#include "observability/activity.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"

namespace brellix::features {
namespace {

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int32_t clamp32(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(value);
}

}  // namespace

runtime::Awaitable<std::optional<ShareTotals>> ServerStatisticsSources::read_local_share_totals() {
  // Without a share store nothing is shared here: the totals are zero, not
  // unreadable.
  std::optional<ShareTotals> totals;
  if (!parts_.store) totals.emplace();
  if (parts_.store && parts_.pool) {
    auto job = [store = *parts_.store]() -> std::optional<ShareTotals> {
      auto read = shares::read_link_sync_totals(store);
      if (!read) return std::nullopt;
      return ShareTotals{read->files, read->bytes};
    };
    auto read = co_await runtime::run_blocking(*parts_.pool, std::move(job));
    if (read) totals = std::move(*read);
  }
  co_return totals;
}

std::optional<LinkedShareTotals> ServerStatisticsSources::sum_linked_share_totals() {
  return parts_.linked_totals ? parts_.linked_totals() : std::nullopt;
}

std::optional<std::uint64_t> ServerStatisticsSources::max_users() {
  return parts_.max_users ? parts_.max_users() : std::nullopt;
}

std::optional<std::uint64_t> ServerStatisticsSources::linked_server_count() {
  return parts_.linked_servers ? parts_.linked_servers() : std::nullopt;
}

void ServerStatisticsSources::raise_peaks(const ServerStatistics& statistics) {
  features::raise_statistics_peaks(parts_.peaks.get(), clamp32(statistics.users), clamp32(statistics.files),
                                  statistics.bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(statistics.bytes));
}

ActivityFigures ServerStatisticsSources::activity() {
  ActivityFigures figures;
  if (!parts_.activity) return figures;
  const auto& counters = *parts_.activity;
  figures.connections = saturating_sum(counters.connections_local.load(), counters.connections_remote.load());
  figures.transfers = saturating_sum(counters.transfers_accepted.load(), counters.transfers_remote.load());
  figures.searches = saturating_sum(counters.searches.load(), counters.searches_remote.load());
  return figures;
}

TrafficFigures ServerStatisticsSources::traffic() {
  TrafficFigures figures;
  if (!parts_.activity) return figures;
  const auto& counters = *parts_.activity;
  figures.received_bytes_last_minute = counters.received_bytes_minutes.last_minute();
  figures.transmitted_bytes_last_minute = counters.transmitted_bytes_minutes.last_minute();
  figures.searches_last_minute = counters.search_minutes.last_minute();
  figures.received_bytes = counters.received_bytes.load(std::memory_order_relaxed);
  figures.transmitted_bytes = counters.transmitted_bytes.load(std::memory_order_relaxed);
  return figures;
}

std::uint64_t ServerStatisticsSources::process_memory_bytes() {
  return parts_.process_memory ? parts_.process_memory() : 0;
}

}  // namespace brellix::features
