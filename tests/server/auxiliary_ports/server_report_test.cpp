// The report's figures over a real session registry: this server's record
// first, under the announced name and port, then the linked servers'.
#include "auxiliary_ports/server_report.h"

#include <gtest/gtest.h>

#include <atomic>

#include "observability/version.h"
#include "registry/session_registry.h"
#include "features/server_admin/statistics_sources.h"
#include "runtime/scheduler.h"
#include "server/shares/share_test_support.h"
#include "server/registry/registry_fixture.h"

namespace brellix::auxiliary_ports {
namespace {

runtime::Awaitable<std::vector<ReportRecord>> two_linked() {
  co_return std::vector<ReportRecord>{ReportRecord{"beta", "b", 4, 50, 9, 1, 7777, false},
                                      ReportRecord{"gamma", "g", 1, 5, 0, 0, 8888, true}};
}

TEST(ServerReportTest, TheLocalRecordCarriesTheLiveFiguresAndTheLinkedOnesFollow) {
  auto registry = registry::SessionRegistry::create();
  auto ann = registry::testing::log_in(*registry, registry::testing::login_of("ann", registry::kLevelUser, 1));
  auto ann_again = registry::testing::log_in(*registry, registry::testing::login_of("ann", registry::kLevelUser, 1));
  auto bo = registry::testing::log_in(*registry, registry::testing::login_of("bo"));
  ASSERT_TRUE(ann && ann_again && bo);
  auto settings = std::make_shared<settings::OpenNapSettings>();
  settings->max_sessions = 300;
  auto hub = std::make_shared<std::atomic<bool>>(false);
  ServerReport report(ServerReportInputs{registry,
                                         [settings] { return std::shared_ptr<const settings::OpenNapSettings>(settings); },
                                         [hub] { return hub->load(); }, nullptr, two_linked});
  runtime::Scheduler scheduler;
  ::testing::internal::CaptureStderr();
  auto records = scheduler.block_on(report.report_records("alpha", 8888));
  // Without share totals the local files and bytes are 0, and that is logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_EXTENDED_REPORT_DEGRADED local-share-totals\n");
  ASSERT_TRUE(records);
  const std::string info = std::string(observability::kProductName) + " " + std::string(observability::kProgramVersion);
  // Users, not terminals, count as online.
  EXPECT_EQ(*records, (std::vector<ReportRecord>{ReportRecord{"alpha", info, 2, 300, 0, 0, 8888, false},
                                                 ReportRecord{"beta", "b", 4, 50, 9, 1, 7777, false},
                                                 ReportRecord{"gamma", "g", 1, 5, 0, 0, 8888, true}}));

  // Collected afresh each time; no settings published and no links: no
  // session limit and only the local record.
  hub->store(true);
  ServerReport bare(ServerReportInputs{registry, {}, [hub] { return hub->load(); }, nullptr, {}});
  ::testing::internal::CaptureStderr();
  auto again = scheduler.block_on(bare.report_records("alpha", 8888));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<ReportRecord>{ReportRecord{"alpha", info, 2, 0, 0, 0, 8888, true}}));
}

// The local files and bytes are the share store's committed totals, read on
// the blocking pool.
TEST(ServerReportTest, TheLocalShareTotalsComeFromTheShareStore) {
  shares::test::TempShareStore shares;
  shares::test::seed(shares.store, shares::test::identity(1), "ann",
                     {shares::test::add("a.mp3", 3'000'000), shares::test::add("b.mp3", 5'000'000)});
  runtime::Scheduler scheduler;
  features::StatisticsSourceParts parts;
  parts.store = shares.store;
  parts.pool = &scheduler.blocking_pool();
  ServerReport report(ServerReportInputs{registry::SessionRegistry::create(), {}, {},
                                         std::make_shared<features::ServerStatisticsSources>(std::move(parts)), {}});
  ::testing::internal::CaptureStderr();
  auto records = scheduler.block_on(report.report_records("alpha", 8888));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].files, 2);
  EXPECT_EQ((*records)[0].bytes, 8'000'000u);
}

}  // namespace
}  // namespace brellix::auxiliary_ports
