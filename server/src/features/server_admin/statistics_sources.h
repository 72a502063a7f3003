// The sources of the server statistics over this run's services: the share
// store's totals (read on the blocking pool), the activity counters, the
// statistics peaks and the values the link side and the settings report.
// Shared by every command task; each source keeps its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "features/channels/channels.h"
#include "features/server_admin/motd_commands.h"
#include "shares/share_store.h"

namespace brellix::observability {
struct ActivityCounters;
}
namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

struct StatisticsSourceParts {
  // Absent: no share store (local files and bytes read as 0).
  std::optional<shares::ShareStore> store;
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<observability::ActivityCounters> activity;
  std::shared_ptr<features::StatisticsPeaks> peaks;
  // The link side's summed statistics and its server list's length; absent
  // while no link service runs.
  std::function<std::optional<LinkedShareTotals>()> linked_totals;
  std::function<std::optional<std::uint64_t>()> linked_servers;
  std::function<std::optional<std::uint64_t>()> max_users;
  std::function<std::uint64_t()> process_memory;
};

// The traffic of the last complete minute and since the start, from the
// activity counters; all 0 without them.
struct TrafficFigures {
  std::uint64_t received_bytes_last_minute = 0;
  std::uint64_t transmitted_bytes_last_minute = 0;
  std::uint64_t searches_last_minute = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t transmitted_bytes = 0;
};

// Each answer of nothing degrades its figure to 0 (the user limit to the
// largest value).
class ServerStatisticsSources {
 public:
  explicit ServerStatisticsSources(StatisticsSourceParts parts) : parts_(std::move(parts)) {}

  // Files and bytes minus duplicates over every share count; runs its query
  // on the blocking pool.
  runtime::Awaitable<std::optional<ShareTotals>> read_local_share_totals();
  std::optional<LinkedShareTotals> sum_linked_share_totals();
  std::optional<std::uint64_t> max_users();
  // Entries in the link service's list of the network's servers.
  std::optional<std::uint64_t> linked_server_count();
  // Atomic maxima of the peak gauges.
  void raise_peaks(const ServerStatistics& statistics);
  ActivityFigures activity();
  TrafficFigures traffic();
  std::uint64_t process_memory_bytes();

 private:
  StatisticsSourceParts parts_;
};

}  // namespace brellix::features
