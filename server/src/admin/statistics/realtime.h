// The realtime KPI service: while a realtime view is open (a metrics
// subscription of the events socket, the realtime routes) its task turns
// every process sample of the sampler into a numbered realtime snapshot,
// adds the snapshot's ten figures to the KPI history behind the dashboard
// and publishes the snapshot's JSON record for the views. With nobody
// watching the task idles and the sampler slows down.
// The service is shared by the task, the views and the routes: the viewer
// count is atomic, the history and the share-capacity cell have their own
// locks (held only to copy or append), the snapshots travel in a watch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/bucket_summary.h"
#include "metrics/process_metrics.h"
#include "metrics/process_sampler.h"
#include "observability/activity.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace brellix::admin {

// The server's live figures at one sample.
struct ShareCapacitySample {
  std::uint64_t online_users = 0;
  std::optional<std::uint64_t> user_capacity;
  std::uint64_t committed_files = 0;
  std::optional<std::uint64_t> committed_bytes;
  std::uint64_t connected_links = 0;
  std::uint64_t received_bytes = 0;     // network totals since start
  std::uint64_t transmitted_bytes = 0;
  std::optional<std::array<std::uint64_t, 6>> online_users_by_level;
  std::optional<std::array<std::string, 6>> level_names;
};
using ShareCapacityProvider = std::function<ShareCapacitySample()>;

// What the share store holds: committed files and their bytes.
struct CommittedTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The shortest span a rate is measured over: the sampler's shortest cadence
// is 2 s, and a first sample taken at once when viewing starts would
// otherwise divide a burst by milliseconds.
inline constexpr std::chrono::milliseconds kShortestRateSpan{1000};

// Byte counter readings over about a minute: the rate against the youngest
// reading that is at least 60 s old (or the oldest kept).
class RateWindow {
 public:
  // Adds the reading; the rate in whole units per second, none when the
  // window was empty or spans less than kShortestRateSpan. A counter that
  // went back gives 0.
  std::optional<std::uint64_t> add(runtime::SteadyTime now, std::uint64_t total);
  void clear() { readings_.clear(); }

 private:
  std::deque<std::pair<runtime::SteadyTime, std::uint64_t>> readings_;
};

inline constexpr std::array<std::string_view, 10> kKpiSeries{
    "online_users",          "committed_files",           "connected_links",
    "cpu_percent",           "resident_memory_bytes",     "receive_bytes_per_second",
    "transmit_bytes_per_second", "disk_read_bytes_per_second", "disk_write_bytes_per_second",
    "disk_free_bytes"};

struct KpiPoint {
  std::optional<double> value;
  std::string sampled_at_utc;
  std::int64_t unix_seconds = 0;
};

// The ten series behind the dashboard, each at most `capacity` points of the
// last day; points of the same minute replace each other.
// Lock: `mutex_`, held only inside each call.
class KpiHistory {
 public:
  explicit KpiHistory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void record(std::int64_t unix_seconds, std::string_view sampled_at_utc, std::uint64_t cadence_seconds,
              const std::array<std::optional<double>, 10>& values);
  std::vector<KpiPoint> series(std::size_t index) const;
  std::uint64_t cadence_seconds() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::array<std::deque<KpiPoint>, 10> series_;
  std::optional<std::int64_t> last_;
  std::uint64_t cadence_ = 60;
};

// A network's figures in the realtime view: its servers, their summed
// figures (none where nobody reported one) and the users of each server.
struct NetworkShareEntry {
  std::string name;
  std::uint64_t users = 0;
  bool local = false;
};
struct NetworkDocument {
  std::uint64_t servers = 0;
  std::optional<std::uint64_t> users;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint64_t> users_peak;
  std::optional<std::uint64_t> files_peak;
  std::optional<std::uint64_t> bytes_peak;
  std::vector<NetworkShareEntry> shares;
};

// One activity series of a snapshot: its id and its points, oldest first.
struct ActivitySeriesDocument {
  std::string_view id;
  std::uint64_t expected_cadence_seconds = 60;
  std::vector<KpiPoint> points;
};

// One realtime snapshot as the task fills it.
struct RealtimeSnapshot {
  std::string epoch;
  std::uint64_t sequence = 0;
  std::uint64_t expected_cadence_seconds = 2;
  std::string sampled_at_utc;
  ShareCapacitySample share;
  metrics::ProcessSample process;
  std::optional<metrics::HardwareInfo> hardware;
  std::uint64_t receive_bytes_per_second = 0;
  std::uint64_t transmit_bytes_per_second = 0;
  std::optional<std::uint64_t> disk_read_bytes_per_second;
  std::optional<std::uint64_t> disk_write_bytes_per_second;
  // The searches, transfers and browses of the last hour's closed minutes;
  // a series without points is left out.
  std::vector<ActivitySeriesDocument> activity;
  // The activity counters document, in its key order.
  std::array<std::optional<std::uint64_t>, 23> counters{};
  // The server links' network; none without linked servers (key left out).
  std::optional<NetworkDocument> linked_network;
  // The whole network with the guild peers; none without a connected peer.
  std::optional<NetworkDocument> guild_network;
};

// The record: {"epoch","sequence","expectedCadenceSeconds","snapshot":{…}}.
std::string write_realtime_snapshot_json(const RealtimeSnapshot& snapshot);

// "YYYY-MM-DDTHH:MM:SSZ" of whole UTC seconds.
std::string rfc3339_utc(std::int64_t unix_seconds);

// A random version-4 UUID in its 36-character text.
std::string random_uuid_text();

struct RealtimeKpiInputs {
  runtime::Clock* clock = nullptr;
  std::shared_ptr<observability::ActivityCounters> activity = nullptr;
  ShareCapacityProvider share_capacity = nullptr;
  // The files and bytes of every committed share, read off the task (a
  // store query); they replace the provider's file count. Empty, or none
  // answered: the provider's count and no byte figure.
  std::function<runtime::Awaitable<std::optional<CommittedTotals>>()> committed_totals = nullptr;
  // The linked network of each snapshot; empty: none.
  std::function<std::optional<NetworkDocument>()> linked_network = nullptr;
  // The network with the guild peers of each snapshot; empty: none.
  std::function<std::optional<NetworkDocument>()> guild_network = nullptr;
  std::optional<metrics::HardwareInfo> hardware = std::nullopt;
  std::size_t history_capacity = 1440;
};

// A metrics subscription of a view (the events socket, the realtime
// routes): it counts as an open realtime view, so the KPI task works, for
// as long as `view` lives.
struct MetricsSubscription {
  runtime::WatchReceiver<std::shared_ptr<const std::string>> snapshots;  // the record's JSON text
  std::shared_ptr<void> view;
};

class RealtimeKpiService final {
 public:
  explicit RealtimeKpiService(RealtimeKpiInputs inputs);

  // A realtime view: counted, and the task woken, while the handle lives.
  std::shared_ptr<void> open_view();
  std::uint64_t viewers() const { return viewers_->load(std::memory_order_acquire); }
  // The latest record and every later one, as a view.
  MetricsSubscription subscribe_metrics();

  const std::string& epoch() const { return epoch_; }
  KpiHistory& history() { return history_; }
  // The searches, transfers and browses of each closed minute (series 0, 1
  // and 2), as the activity minute histories gave them when it closed.
  KpiHistory& activity_history() { return activity_history_; }
  runtime::WatchReceiver<std::uint64_t> wake_receiver() const { return wake_.subscribe(); }

  ShareCapacitySample read_share_capacity_sample() const;
  // A fresh sample from the provider with the last committed totals read
  // (stored), or the stored one without a provider.
  ShareCapacitySample refresh_share_capacity_sample();
  // The committed totals the task last read; the samples carry them on.
  void set_committed_totals(std::optional<CommittedTotals> totals);

  // The KPI columns of a completed minute: the live figures, the last
  // minute's activity and the newest rates the task computed.
  metrics::MetricKpis minute_kpis();

  void publish(const RealtimeSnapshot& snapshot);
  // The activity series of a snapshot taken at `unix_seconds`.
  std::vector<ActivitySeriesDocument> activity_series(std::int64_t unix_seconds) const;
  // The activity counters document of now, for a snapshot.
  std::array<std::optional<std::uint64_t>, 23> counters(const ShareCapacitySample& share) const;

  struct Rates {
    std::optional<std::uint64_t> receive;
    std::optional<std::uint64_t> transmit;
    std::optional<std::uint64_t> disk_read;
    std::optional<std::uint64_t> disk_write;
    std::optional<std::uint64_t> disk_free;
    std::optional<double> cpu;
    std::optional<std::uint64_t> memory;
  };
  void set_latest_rates(Rates rates);

  const RealtimeKpiInputs& inputs() const { return inputs_; }

 private:
  RealtimeKpiInputs inputs_;
  std::string epoch_;
  runtime::SteadyTime started_;
  std::shared_ptr<std::atomic<std::uint64_t>> viewers_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  runtime::WatchSender<std::uint64_t> wake_;
  runtime::WatchSender<std::shared_ptr<const std::string>> snapshots_;
  KpiHistory history_;
  KpiHistory activity_history_;
  mutable std::mutex cell_mutex_;  // guards share_, rates_ and committed_
  ShareCapacitySample share_;
  Rates rates_;
  std::optional<CommittedTotals> committed_;
};

// Puts the stored minute buckets of the last day before `now_unix` into the
// history, oldest first. A failed read is the store's error text.
// With `activity`, the stored searches, transfers and browses go into its
// series 0, 1 and 2.
std::expected<void, std::string> load_kpi_history(KpiHistory& history, const persistence::MainDatabase& database,
                                                  std::int64_t now_unix, KpiHistory* activity = nullptr);

// The task: idle while nobody watches, else one snapshot per new process
// sample (holding one sampler subscription); ends on the shutdown signal,
// when the sampler ends or the sequence is exhausted.
runtime::Awaitable<void> run_realtime_kpi_task(std::shared_ptr<RealtimeKpiService> service,
                                               std::shared_ptr<metrics::RealtimeSamples> samples,
                                               runtime::WatchReceiver<bool> shutdown);

}  // namespace brellix::admin
