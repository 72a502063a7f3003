#include "metrics/process_metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "testkit/wait.h"
#include "testkit/manual_clock.h"

namespace brellix::metrics {
namespace {

class FixedSampler final : public ProcessSampler {
 public:
  std::expected<ProcessSample, ProcessMetricsError> sample() override {
    ProcessSample sample;
    sample.cpu = CpuReading{CpuState::Fresh, 12.5, {}};
    sample.resident_memory_bytes = 4096;
    return sample;
  }
};

struct Recorded {
  std::mutex mutex;  // guards records
  std::vector<MinuteProcessRecord> records;
  std::expected<void, MetricError> answer;

  MinuteSink sink() {
    return [this](const MinuteProcessRecord& record) {
      std::lock_guard lock(mutex);
      records.push_back(record);
      return answer;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  bool wait_for(std::size_t n) {
    return brellix::testing::wait_until([&] { return count() >= n; });
  }
};

class ProcessMetricsTest : public ::testing::Test {
 protected:
  std::expected<ProcessMetricsHandle, ProcessMetricsError> start(std::chrono::seconds interval) {
    return start_process_metrics(ProcessMetricsInputs{scheduler_.executor(), &clock_, &scheduler_.blocking_pool(),
                                                      std::make_unique<FixedSampler>(), recorded_.sink(), interval});
  }
  // Moves to the next minute once the task waits for it.
  void next_minute() {
    ASSERT_TRUE(clock_.wait_for_timers(1, std::chrono::seconds(5)));
    clock_.advance(std::chrono::seconds(60));
  }

  brellix::testing::ManualClock clock_;  // starts on a whole minute; outlives the scheduler
  runtime::Scheduler scheduler_;
  Recorded recorded_;
};

TEST_F(ProcessMetricsTest, EveryMinuteBoundaryReachesTheMetricWorkerUntilStopped) {
  auto handle = start(std::chrono::seconds(60));
  ASSERT_TRUE(handle);
  next_minute();
  ASSERT_TRUE(recorded_.wait_for(1));
  next_minute();
  ASSERT_TRUE(recorded_.wait_for(2));
  {
    std::lock_guard lock(recorded_.mutex);
    const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                   brellix::testing::ManualClock::kDefaultSystemStart.time_since_epoch()).count();
    EXPECT_EQ(recorded_.records[0].minute_unix_seconds, start + 60);
    EXPECT_EQ(recorded_.records[1].minute_unix_seconds, start + 120);
    EXPECT_DOUBLE_EQ(recorded_.records[1].cpu_mean_percent, 12.5);
    EXPECT_EQ(recorded_.records[1].memory_bytes, 4096u);
  }
  ::testing::internal::CaptureStderr();
  auto stopped = scheduler_.block_on(stop_process_metrics(*handle));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Nothing runs after the stop.
  clock_.advance(std::chrono::seconds(600));
  EXPECT_EQ(recorded_.count(), 2u);
}

TEST_F(ProcessMetricsTest, AMetricWorkerFailureEndsTheTaskAndIsReported) {
  recorded_.answer = std::unexpected(MetricError::StorageFailed);
  ::testing::internal::CaptureStderr();
  auto handle = start(std::chrono::seconds(60));
  ASSERT_TRUE(handle);
  next_minute();
  ASSERT_TRUE(recorded_.wait_for(1));
  auto stopped = scheduler_.block_on(stop_process_metrics(*handle));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped);
  EXPECT_NE(lines.find("process metrics worker stopped: metric storage failed\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("process metrics shutdown failed: metric storage failed\n"), std::string::npos) << lines;
}

TEST_F(ProcessMetricsTest, AZeroIntervalIsRefused) {
  auto handle = start(std::chrono::seconds(0));
  ASSERT_FALSE(handle);
  EXPECT_EQ(describe(handle.error()), "process metrics interval must be positive");
}

TEST(ProcessMetricsCadence, GoodSamplesStepFasterAndABadOneSlower) {
  using std::chrono::milliseconds;
  struct Case {
    Cadence before;
    milliseconds cost;
    milliseconds lateness;
    Cadence after;
  };
  const Case cases[] = {
      // Mode 0 (2 s): cheap and on time counts towards a faster pace.
      {{0, 0}, milliseconds(100), milliseconds(0), {0, 1}},
      {{0, 2}, milliseconds(100), milliseconds(0), {0, 0}},  // already fastest
      // Late by a quarter of the period or costly: one mode slower.
      {{0, 1}, milliseconds(100), milliseconds(500), {1, 0}},
      {{0, 1}, milliseconds(2000), milliseconds(0), {1, 0}},
      {{1, 0}, milliseconds(4999), milliseconds(1249), {1, 1}},
      {{1, 2}, milliseconds(10), milliseconds(0), {0, 0}},
      {{2, 0}, milliseconds(10'000), milliseconds(0), {2, 0}},  // already slowest
      {{2, 2}, milliseconds(9'000), milliseconds(2'499), {1, 0}},
  };
  for (const auto& c : cases) {
    const Cadence after = step_cadence(c.before, c.cost, c.lateness);
    EXPECT_EQ(after.mode, c.after.mode) << int(c.before.mode) << " " << c.cost.count() << " " << c.lateness.count();
    EXPECT_EQ(after.fast_streak, c.after.fast_streak) << int(c.before.mode) << " " << c.cost.count();
  }
  EXPECT_EQ(realtime_period(0), std::chrono::seconds(2));
  EXPECT_EQ(realtime_period(1), std::chrono::seconds(5));
  EXPECT_EQ(realtime_period(2), std::chrono::seconds(10));
}

// A subscriber gets a sample at once and then one per period; without
// subscribers the realtime timer is idle and the pace starts over.
TEST_F(ProcessMetricsTest, RealtimeSamplesFlowOnlyWhileSubscribed) {
  auto handle = start(std::chrono::seconds(60));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->realtime());
  auto wait_version = [](runtime::WatchReceiver<std::optional<ProcessSample>>& receiver) {
    if (!brellix::testing::wait_until([&] { return receiver.has_changed().value_or(false); })) return false;
    (void)receiver.borrow_and_update();
    return true;
  };
  {
    // The receiver is made first, so the sample taken at once is news to it.
    auto samples = handle->realtime()->samples.subscribe();
    ProcessSampleSubscription subscription(handle->realtime());
    ASSERT_TRUE(wait_version(samples));
    auto first = samples.borrow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->resident_memory_bytes, std::optional<std::uint64_t>(4096));
    // The next one comes after the fastest period, 2 s.
    ASSERT_TRUE(clock_.wait_for_timers(2, std::chrono::seconds(5)));
    clock_.advance(std::chrono::seconds(2));
    ASSERT_TRUE(wait_version(samples));
    EXPECT_EQ(handle->realtime()->cadence_mode.load(), 0);
  }
  EXPECT_EQ(handle->realtime()->subscribers.load(), 0u);
  auto idle = handle->realtime()->samples.subscribe();
  (void)idle.borrow_and_update();
  clock_.advance(std::chrono::seconds(10));
  EXPECT_TRUE(brellix::testing::stays_false([&] { return idle.has_changed().value_or(false); }));
  EXPECT_EQ(recorded_.count(), 0u);
  EXPECT_TRUE(scheduler_.block_on(stop_process_metrics(*handle)));
}

}  // namespace
}  // namespace brellix::metrics
