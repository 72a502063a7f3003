#include "features/server_admin/statistics_sources.h"

#include <gtest/gtest.h>

#include <limits>

#include "observability/activity.h"

namespace brellix::features {
namespace {

TEST(ServerStatisticsSources, MissingSourcesReadAsNothing) {
  ServerStatisticsSources sources({});
  EXPECT_EQ(sources.sum_linked_share_totals(), std::nullopt);
  EXPECT_EQ(sources.max_users(), std::nullopt);
  EXPECT_EQ(sources.linked_server_count(), std::nullopt);
  EXPECT_EQ(sources.process_memory_bytes(), 0u);
  const auto figures = sources.activity();
  EXPECT_EQ(figures.connections + figures.transfers + figures.searches, 0u);
  sources.raise_peaks(ServerStatistics{});  // no peaks kept: nothing to raise
}

TEST(ServerStatisticsSources, ActivitySumsSaturateAndPeaksOnlyRise) {
  StatisticsSourceParts parts;
  parts.activity = std::make_shared<observability::ActivityCounters>();
  parts.peaks = std::make_shared<features::StatisticsPeaks>();
  parts.activity->connections_local = std::numeric_limits<std::uint64_t>::max() - 1;
  parts.activity->connections_remote = 5;
  parts.activity->searches = 3;
  parts.activity->searches_remote = 4;
  parts.linked_servers = [] { return std::optional<std::uint64_t>(2); };
  ServerStatisticsSources sources(parts);
  const auto figures = sources.activity();
  EXPECT_EQ(figures.connections, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(figures.searches, 7u);
  EXPECT_EQ(sources.linked_server_count(), 2u);

  ServerStatistics big;
  big.users = 40;
  big.files = 900;
  big.bytes = 1000;
  ServerStatistics small;
  small.users = 10;
  sources.raise_peaks(big);
  sources.raise_peaks(small);
  EXPECT_EQ(parts.peaks->users.load(), 40u);
  EXPECT_EQ(parts.peaks->files.load(), 900u);
  EXPECT_EQ(parts.peaks->bytes.load(), 1000u);
}

}  // namespace
}  // namespace brellix::features
