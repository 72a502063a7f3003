#include "metrics/process_sampler.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/temp_dir.h"

namespace brellix::metrics {
namespace {

TEST(ProcessSamplerTest, ReadsThisProcess) {
  testing::TempDir temp;
  // A busy machine can hold this thread between two reads for longer than
  // the shortest interval (200 ms); only a pair read within it must be
  // called too soon, so a slow pair is read again with a new sampler.
  std::unique_ptr<ProcessSampler> sampler;
  bool quick_pair = false;
  for (int attempt = 0; attempt < 20 && !quick_pair; ++attempt) {
    sampler = make_linux_process_sampler(temp.path());
    const auto started = std::chrono::steady_clock::now();
    auto first = sampler->sample();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cpu.state, CpuState::Unavailable);
    EXPECT_EQ(first->cpu.reason, "cpu_requires_second_refresh");
    EXPECT_GT(first->resident_memory_bytes.value_or(0), 0u);
    EXPECT_GT(first->disk_total_bytes.value_or(0), 0u);
    auto soon = sampler->sample();
    ASSERT_TRUE(soon);
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(200)) continue;
    quick_pair = true;
    EXPECT_EQ(soon->cpu.reason, "cpu_refresh_too_soon");
  }
  EXPECT_TRUE(quick_pair) << "no two reads within 200 ms in 20 attempts";
  std::this_thread::sleep_for(std::chrono::milliseconds(220));  // the real /proc clock, not a manual one
  auto fresh = sampler->sample();
  EXPECT_EQ(fresh->cpu.state, CpuState::Fresh);
  EXPECT_GE(fresh->cpu.percent, 0);

  auto gone = make_linux_process_sampler(temp.path(), 0x7ffffff0)->sample();
  ASSERT_FALSE(gone);
  EXPECT_EQ(describe(gone.error()), "current process metrics are unavailable");
  EXPECT_GE(read_hardware_info().processors, 1u);
}

TEST(ProcessSamplerTest, WindowAverageAndBoundary) {
  const CpuWindowEntry entries[] = {{10, 30}, {40, 10}, {99, 0}};
  EXPECT_DOUBLE_EQ(*cpu_window_average(entries), 17.5);
  EXPECT_FALSE(cpu_window_average({}));
  using std::chrono::seconds;
  const auto at = std::chrono::system_clock::time_point(seconds(1'704'067'230));
  EXPECT_EQ(*minute_boundary_due(at, seconds(60)), std::chrono::system_clock::time_point(seconds(1'704'067'260)));
  EXPECT_FALSE(minute_boundary_due(std::chrono::system_clock::time_point(seconds(-5)), seconds(60)));
  EXPECT_FALSE(minute_boundary_due(at, seconds(0)));
}

}  // namespace
}  // namespace brellix::metrics
