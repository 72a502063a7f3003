#include "metrics/metric_worker.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <variant>

#include "metrics/bucket_store.h"
#include "metrics/rollup.h"
#include "observability/event_line.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/thread_name.h"
#include "support/time_text.h"

namespace brellix::metrics {
namespace {

constexpr std::size_t kCommandQueueCapacity = 64;

using Reply = runtime::OneshotSender<std::expected<void, MetricError>>;

struct RecordMinute {
  MinuteProcessRecord record;
  Reply reply;
};
struct UpdateSettings {
  MetricWorkerSettings settings;
  Reply reply;
};
struct Stop {
  Reply reply;
};
using Command = std::variant<RecordMinute, UpdateSettings, Stop>;

std::int64_t floor_to_minute(std::int64_t t) { return (t >= 0 ? t / 60 : (t - 59) / 60) * 60; }

class Worker {
 public:
  Worker(persistence::Connection connection, unsigned processors, observability::WallClock clock)
      : connection_(std::move(connection)), processors_(processors == 0 ? 1 : processors), clock_(clock) {}

  std::expected<void, MetricError> record_minute(const MinuteProcessRecord& record) {
    const double cpu = std::clamp(record.cpu_mean_percent / processors_, 0.0, 100.0);
    MetricBucketRow row{floor_to_minute(record.minute_unix_seconds), 60,
                        {cpu, cpu, static_cast<double>(record.memory_bytes), record.memory_bytes, 1},
                        record.kpis.value_or(MetricKpis{})};
    if (auto begun = connection_.execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(metric_error_of(begun.error()));
    auto stored = [&]() -> std::expected<void, MetricError> {
      auto existing = read_bucket(connection_, row.bucket_start_utc, 60);
      if (!existing) return std::unexpected(existing.error());
      if (*existing) {
        // A restart within the same minute: merge with what is there.
        const MetricBucketRow both[] = {**existing, row};
        auto merged = fold_bucket_rows(both);
        if (!merged) return std::unexpected(MetricError::ConstraintFailed);
        merged->bucket_start_utc = row.bucket_start_utc;
        merged->bucket_width_seconds = 60;
        row = *merged;
      }
      if (auto written = write_bucket(connection_, row); !written) return written;
      if (auto committed = connection_.execute_batch("COMMIT"); !committed) {
        return std::unexpected(metric_error_of(committed.error()));
      }
      return {};
    }();
    if (!stored) {
      if (connection_.in_transaction()) (void)connection_.execute_batch("ROLLBACK");
      return stored;
    }
    maintain();
    return {};
  }

  void maintain() {
    const std::int64_t now = support::unix_seconds(clock_.now());
    const std::uint32_t days = settings_.retention_days == 0 ? 90 : settings_.retention_days;
    auto report = run_metric_maintenance(connection_, state_, {1000, 1000, now, days});
    if (report.mark == MaintenanceMark::Failed) {
      observability::write_event_line("metric maintenance unavailable: {}", describe(report.error));
    }
    if (settings_.log_dir.empty()) return;
    if (auto pruned = prune_operation_log_files(settings_.log_dir, now, days); !pruned) {
      observability::write_event_line("log file retention unavailable: {}", pruned.error());
    }
    const std::uint32_t channel_days =
        settings_.channel_log_retention_days == 0 ? 90 : settings_.channel_log_retention_days;
    if (auto pruned = prune_channel_log_files(settings_.log_dir, now, channel_days); !pruned) {
      observability::write_event_line("channel log retention unavailable: {}", pruned.error());
    }
  }

  void update(const MetricWorkerSettings& settings) { settings_ = settings; }

 private:
  persistence::Connection connection_;
  unsigned processors_;
  observability::WallClock clock_;
  MetricWorkerSettings settings_;
  MetricMaintenanceState state_;
};

}  // namespace

struct MetricWorkerHandle::Shared {
  runtime::BoundedSender<Command> sender;
  std::mutex join_mutex;  // guards `thread` and `result`
  std::thread thread;
  // Written by the thread as its last step, read after the join.
  std::shared_ptr<std::expected<void, MetricError>> result =
      std::make_shared<std::expected<void, MetricError>>(std::unexpected(MetricError::WorkerTaskFailed));

  explicit Shared(runtime::BoundedSender<Command> s) : sender(std::move(s)) {}
  ~Shared() {
    if (thread.joinable()) thread.detach();
  }
};

namespace {

template <typename Make>
std::expected<void, MetricError> send_and_wait(runtime::BoundedSender<Command>& sender, Make make) {
  auto [reply, answer] = runtime::make_oneshot<std::expected<void, MetricError>>();
  auto permit = runtime::blocking_wait_for(sender.reserve_source());
  if (!permit) {
    // Drop the unused reply slot while the receiver still holds the shared
    // state: a sender must never be the one that releases it last.
    { Reply unused = std::move(reply); }
    return std::unexpected(MetricError::QueueClosed);
  }
  std::move(*permit).send(make(std::move(reply)));
  auto result = answer.blocking_receive();
  if (!result) return std::unexpected(MetricError::QueueClosed);
  return *result;
}

}  // namespace

std::expected<void, MetricError> MetricWorkerHandle::record_minute(const MinuteProcessRecord& record) const {
  return send_and_wait(shared_->sender, [&](Reply reply) { return Command(RecordMinute{record, std::move(reply)}); });
}

std::expected<void, MetricError> MetricWorkerHandle::update_settings(const MetricWorkerSettings& settings) const {
  return send_and_wait(shared_->sender,
                       [&](Reply reply) { return Command(UpdateSettings{settings, std::move(reply)}); });
}

std::expected<void, MetricError> MetricWorkerHandle::stop() const {
  return send_and_wait(shared_->sender, [](Reply reply) { return Command(Stop{std::move(reply)}); });
}

std::expected<void, MetricError> MetricWorkerHandle::join() const {
  std::lock_guard lock(shared_->join_mutex);
  if (shared_->thread.joinable()) shared_->thread.join();
  return *shared_->result;
}

std::expected<MetricWorkerHandle, MetricError> start_metric_worker(const persistence::MainDatabase& database,
                                                                   unsigned processors,
                                                                   observability::WallClock clock) {
  auto connection = persistence::open_main_database(database);
  if (!connection) {
    const auto& error = connection.error();
    if (error.kind == persistence::PersistenceErrorKind::Storage) return std::unexpected(metric_error_of(error.storage));
    return std::unexpected(MetricError::StorageFailed);
  }
  auto [sender, receiver] = runtime::make_bounded_queue<Command>(kCommandQueueCapacity);
  auto shared = std::make_shared<MetricWorkerHandle::Shared>(std::move(sender));
  try {
    shared->thread = std::thread([worker = std::make_shared<Worker>(std::move(*connection), processors, clock),
                                  receiver = std::move(receiver), result = shared->result]() mutable {
      runtime::set_current_thread_name("metric-worker");
      while (true) {
        auto command = receiver.blocking_receive();
        if (!command) break;
        if (auto* minute = std::get_if<RecordMinute>(&*command)) {
          (void)minute->reply.send(worker->record_minute(minute->record));
        } else if (auto* update = std::get_if<UpdateSettings>(&*command)) {
          worker->update(update->settings);
          (void)update->reply.send({});
        } else if (auto* stop = std::get_if<Stop>(&*command)) {
          receiver.close();
          (void)stop->reply.send({});
        }
      }
      *result = {};
    });
  } catch (const std::system_error&) {
    return std::unexpected(MetricError::WorkerTaskFailed);
  }
  return MetricWorkerHandle(std::move(shared));
}

}  // namespace brellix::metrics
