#include "metrics/bucket_summary.h"

#include <gtest/gtest.h>

#include <limits>

namespace brellix::metrics {
namespace {

TEST(MergeBucketSummaries, WeightedMeansAndErrors) {
  auto merged = merge_bucket_summaries({10, 20, 100, 200, 1}, {30, 40, 300, 400, 3});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (MetricBucketSummary{25, 40, 250, 400, 4}));

  struct Case {
    MetricBucketSummary first;
    MetricBucketSummary second;
    MergeError error;
  };
  const std::uint64_t big = (std::uint64_t{1} << 63) - 1;
  const Case cases[] = {
      {{10, 20, 100, 200, 0}, {1, 1, 1, 1, 1}, MergeError::InvalidSummary},     // no samples
      {{30, 20, 100, 200, 1}, {1, 1, 1, 1, 1}, MergeError::InvalidSummary},     // average above maximum
      {{-1, 20, 100, 200, 1}, {1, 1, 1, 1, 1}, MergeError::InvalidSummary},     // negative
      {{1, 1, 1, 1, 1}, {1, 1, 300, 200, 1}, MergeError::InvalidSummary},       // memory average above maximum
      {{1, 1, 1, std::uint64_t{1} << 63, 1}, {1, 1, 1, 1, 1}, MergeError::InvalidSummary},
      {{1, 1, 1, 1, big}, {1, 1, 1, 1, 1}, MergeError::Overflow},               // count passes 2^63 - 1
      {{1e308, 1e308, 1, 1, 10}, {1e308, 1e308, 1, 1, 10}, MergeError::Overflow},
  };
  for (const auto& c : cases) {
    auto result = merge_bucket_summaries(c.first, c.second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(FoldBucketRows, KeyFiguresAreNullAware) {
  MetricBucketRow a{0, 60, {10, 10, 100, 100, 1}, {}};
  a.kpis.online_users = 10;
  a.kpis.searches = 5;
  a.kpis.disk_free_bytes = 1000;
  MetricBucketRow b{60, 60, {20, 20, 200, 200, 3}, {}};
  b.kpis.online_users = 30;
  b.kpis.transfers = 2;
  MetricBucketRow c{120, 60, {30, 30, 300, 300, 1}, {}};
  c.kpis.searches = 7;
  c.kpis.disk_free_bytes = 900;
  MetricBucketRow d{180, 60, {30, 30, 300, 300, 1}, {}};  // knows nothing
  const MetricBucketRow rows[] = {a, b, c, d};
  auto folded = fold_bucket_rows(rows);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->summary.sample_count, 6u);
  EXPECT_DOUBLE_EQ(*folded->kpis.online_users, (10.0 * 1 + 30.0 * 3) / 4);
  EXPECT_EQ(folded->kpis.searches, 12);
  EXPECT_EQ(folded->kpis.transfers, 2);
  EXPECT_FALSE(folded->kpis.browses);
  EXPECT_FALSE(folded->kpis.connected_links);
  EXPECT_EQ(folded->kpis.disk_free_bytes, 900);

  MetricBucketRow huge = a;
  huge.kpis.searches = std::numeric_limits<std::int64_t>::max();
  const MetricBucketRow overflow[] = {huge, a};
  EXPECT_EQ(fold_bucket_rows(overflow).error(), MergeError::Overflow);
  EXPECT_EQ(fold_bucket_rows({}).error(), MergeError::InvalidSummary);
}

}  // namespace
}  // namespace brellix::metrics
