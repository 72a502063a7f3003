#include "admin/statistics/realtime.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <limits>
#include <utility>

#include "metrics/bucket_store.h"
#include "metrics/metric_error.h"
#include "runtime/select.h"
#include "support/crypto.h"

namespace brellix::admin {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 23> kCounterKeys{
    "onlineUsers",          "userCapacity",           "committedFiles",
    "committedBytes",       "connectedLinks",         "receivedBytesSinceStart",
    "transmittedBytesSinceStart", "onlineUsersPeak",  "committedFilesPeak",
    "receivedBytesLastMinute", "transmittedBytesLastMinute", "loginsLastMinute",
    "searchesLastMinute",   "browsesLastMinute",      "transfersLastMinute",
    "loginsLastDay",        "searchesLastDay",        "browsesLastDay",
    "transfersLastDay",     "loginsSinceStart",       "searchesSinceStart",
    "transfersSinceStart",  "uptimeSeconds"};
// Only these two may be null.
constexpr std::size_t kUserCapacity = 1;
constexpr std::size_t kCommittedBytes = 3;

Json or_null(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json cpu_document(const metrics::CpuReading& cpu) {
  Json value;
  if (cpu.state == metrics::CpuState::Unavailable) {
    value["status"] = "unsupported";
    value["value"] = nullptr;
    value["reason"] = std::string(cpu.reason);
  } else {
    value["status"] = cpu.state == metrics::CpuState::Fresh ? "current" : "stale";
    value["value"] = cpu.percent;
  }
  return value;
}

Json memory_document(const std::optional<std::uint64_t>& bytes) {
  Json value;
  if (bytes) {
    value["status"] = "current";
    value["value"] = *bytes;
  } else {
    value["status"] = "unsupported";
    value["value"] = nullptr;
    value["reason"] = "process_unavailable";
  }
  return value;
}

std::int64_t unix_now(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

std::optional<double> as_value(const std::optional<std::uint64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

std::optional<std::uint64_t> RateWindow::add(runtime::SteadyTime now, std::uint64_t total) {
  while (readings_.size() >= 2 && now - readings_[1].first >= 60s) readings_.pop_front();
  std::optional<std::uint64_t> rate;
  if (!readings_.empty()) {
    const auto [then, base] = readings_.front();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count();
    const std::uint64_t delta = total >= base ? total - base : 0;
    if (elapsed < std::chrono::duration_cast<std::chrono::nanoseconds>(kShortestRateSpan).count()) {
      // A few bytes over a few milliseconds (the sampler samples at once
      // when a view starts, right after the window was seeded; two logins
      // in between read as hundreds of KiB/s): no rate yet.
      rate = std::nullopt;
    } else {
      const unsigned __int128 quotient =
          static_cast<unsigned __int128>(delta) * 1'000'000'000u / static_cast<unsigned __int128>(elapsed);
      rate = quotient > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(quotient);
    }
  }
  readings_.emplace_back(now, total);
  return rate;
}

void KpiHistory::record(std::int64_t unix_seconds, std::string_view sampled_at_utc, std::uint64_t cadence_seconds,
                        const std::array<std::optional<double>, 10>& values) {
  std::lock_guard lock(mutex_);
  if (last_ && unix_seconds < *last_) return;
  const bool same_minute = last_ && unix_seconds / 60 == *last_ / 60;
  cadence_ = cadence_seconds;
  for (std::size_t i = 0; i < series_.size(); ++i) {
    auto& points = series_[i];
    while (!points.empty() && unix_seconds - points.front().unix_seconds > 86'400) points.pop_front();
    KpiPoint point{values[i], std::string(sampled_at_utc), unix_seconds};
    if (same_minute && !points.empty()) {
      points.back() = std::move(point);
    } else {
      if (points.size() >= capacity_) points.pop_front();
      points.push_back(std::move(point));
    }
  }
  last_ = unix_seconds;
}

std::vector<KpiPoint> KpiHistory::series(std::size_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= series_.size()) return {};
  return {series_[index].begin(), series_[index].end()};
}

std::uint64_t KpiHistory::cadence_seconds() const {
  std::lock_guard lock(mutex_);
  return cadence_;
}

std::string write_realtime_snapshot_json(const RealtimeSnapshot& s) {
  Json inner;
  if (s.hardware) {
    inner["hardware"] = Json{{"cpuName", s.hardware->cpu_name},
                             {"cpuFrequencyMhz", s.hardware->cpu_frequency_mhz.value_or(0)},
                             {"totalMemoryBytes", s.hardware->total_memory_bytes.value_or(0)}};
  }
  if (s.share.online_users_by_level) inner["onlineUsersByLevel"] = *s.share.online_users_by_level;
  if (s.share.level_names) inner["onlineUserLevelNames"] = *s.share.level_names;
  if (!s.activity.empty()) {
    Json activity = Json::array();
    for (const auto& series : s.activity) {
      Json points = Json::array();
      for (const auto& point : series.points) {
        points.push_back(Json{{"sampledAtUtc", point.sampled_at_utc},
                              {"value", point.value ? Json(*point.value) : Json(nullptr)}});
      }
      activity.push_back(Json{{"id", std::string(series.id)},
                              {"expectedCadenceSeconds", series.expected_cadence_seconds},
                              {"points", std::move(points)}});
    }
    inner["activity"] = std::move(activity);
  }
  Json counters;
  for (std::size_t i = 0; i < kCounterKeys.size(); ++i) {
    const bool nullable = i == kUserCapacity || i == kCommittedBytes;
    counters[std::string(kCounterKeys[i])] = nullable ? or_null(s.counters[i]) : Json(s.counters[i].value_or(0));
  }
  inner["counters"] = std::move(counters);
  inner["process"] = Json{{"cpuPercent", cpu_document(s.process.cpu)},
                          {"residentMemoryBytes", memory_document(s.process.resident_memory_bytes)}};
  inner["receiveBytesPerSecond"] = s.receive_bytes_per_second;
  inner["transmitBytesPerSecond"] = s.transmit_bytes_per_second;
  inner["disk"] = Json{{"readBytesPerSecond", or_null(s.disk_read_bytes_per_second)},
                       {"writeBytesPerSecond", or_null(s.disk_write_bytes_per_second)},
                       {"freeBytes", or_null(s.process.disk_free_bytes)},
                       {"totalBytes", or_null(s.process.disk_total_bytes)}};
  const auto network_json = [](const NetworkDocument& network) {
    Json shares = Json::array();
    for (const auto& entry : network.shares) {
      shares.push_back(Json{{"name", entry.name}, {"users", entry.users}, {"local", entry.local}});
    }
    return Json{{"servers", network.servers},       {"users", or_null(network.users)},
                {"files", or_null(network.files)},   {"bytes", or_null(network.bytes)},
                {"capacity", or_null(network.capacity)}, {"usersPeak", or_null(network.users_peak)},
                {"filesPeak", or_null(network.files_peak)}, {"bytesPeak", or_null(network.bytes_peak)},
                {"shares", std::move(shares)}};
  };
  if (const auto& network = s.linked_network) inner["linkedNetwork"] = network_json(*network);
  if (const auto& network = s.guild_network) inner["guildNetwork"] = network_json(*network);
  inner["sampledAtUtc"] = s.sampled_at_utc;
  Json record;
  record["epoch"] = s.epoch;
  record["sequence"] = s.sequence;
  record["expectedCadenceSeconds"] = s.expected_cadence_seconds;
  record["snapshot"] = std::move(inner);
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  const auto size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, size);
}

std::string random_uuid_text() {
  std::array<std::uint8_t, 16> bytes{};
  if (!support::fill_random(bytes)) {
    // No system randomness: the clock keeps epochs of different runs apart.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> ((i % 8) * 8));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

RealtimeKpiService::RealtimeKpiService(RealtimeKpiInputs inputs)
    : inputs_(std::move(inputs)),
      epoch_(random_uuid_text()),
      started_(inputs_.clock->now()),
      wake_(runtime::make_watch<std::uint64_t>(0).first),
      snapshots_(runtime::make_watch<std::shared_ptr<const std::string>>(nullptr).first),
      history_(inputs_.history_capacity),
      activity_history_(inputs_.history_capacity) {
  // Views subscribing before the first sample see the sequence-0 record.
  RealtimeSnapshot empty;
  empty.epoch = epoch_;
  empty.sampled_at_utc = rfc3339_utc(unix_now(*inputs_.clock));
  empty.hardware = inputs_.hardware;
  empty.counters = counters(empty.share);
  snapshots_.send(std::make_shared<const std::string>(write_realtime_snapshot_json(empty)));
}

std::shared_ptr<void> RealtimeKpiService::open_view() {
  viewers_->fetch_add(1, std::memory_order_acq_rel);
  wake_.send_if_modified([](std::uint64_t& turn) {
    ++turn;
    return true;
  });
  auto viewers = viewers_;
  auto wake = wake_;
  return std::shared_ptr<void>(nullptr, [viewers, wake](void*) mutable {
    viewers->fetch_sub(1, std::memory_order_acq_rel);
    wake.send_if_modified([](std::uint64_t& turn) {
      ++turn;
      return true;
    });
  });
}

MetricsSubscription RealtimeKpiService::subscribe_metrics() {
  return MetricsSubscription{snapshots_.subscribe(), open_view()};
}

ShareCapacitySample RealtimeKpiService::read_share_capacity_sample() const {
  std::lock_guard lock(cell_mutex_);
  return share_;
}

ShareCapacitySample RealtimeKpiService::refresh_share_capacity_sample() {
  if (!inputs_.share_capacity) return read_share_capacity_sample();
  auto sample = inputs_.share_capacity();
  std::lock_guard lock(cell_mutex_);
  if (committed_) {
    sample.committed_files = committed_->files;
    sample.committed_bytes = committed_->bytes;
  }
  share_ = sample;
  return sample;
}

void RealtimeKpiService::set_committed_totals(std::optional<CommittedTotals> totals) {
  std::lock_guard lock(cell_mutex_);
  committed_ = totals;
}

void RealtimeKpiService::set_latest_rates(Rates rates) {
  std::lock_guard lock(cell_mutex_);
  rates_ = rates;
}

metrics::MetricKpis RealtimeKpiService::minute_kpis() {
  const auto share = refresh_share_capacity_sample();
  Rates rates;
  {
    std::lock_guard lock(cell_mutex_);
    rates = rates_;
  }
  metrics::MetricKpis kpis;
  kpis.online_users = static_cast<double>(share.online_users);
  kpis.committed_files = static_cast<double>(share.committed_files);
  kpis.connected_links = static_cast<double>(share.connected_links);
  if (const auto& activity = inputs_.activity) {
    // The last complete minute's traffic, as a mean per second.
    kpis.receive_bytes_per_second = static_cast<double>(activity->received_bytes_minutes.last_minute()) / 60.0;
    kpis.transmit_bytes_per_second = static_cast<double>(activity->transmitted_bytes_minutes.last_minute()) / 60.0;
    kpis.searches = static_cast<std::int64_t>(activity->search_minutes.last_minute());
    kpis.transfers = static_cast<std::int64_t>(activity->transfer_minutes.last_minute());
    kpis.browses = static_cast<std::int64_t>(activity->browse_minutes.last_minute());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(inputs_.clock->system_now().time_since_epoch())
                         .count();
    const std::int64_t minute = now - now % 60 - 60;  // the minute that just closed
    std::array<std::optional<double>, 10> closed{};
    closed[0] = static_cast<double>(*kpis.searches);
    closed[1] = static_cast<double>(*kpis.transfers);
    closed[2] = static_cast<double>(*kpis.browses);
    activity_history_.record(minute, rfc3339_utc(minute), 60, closed);
  }
  kpis.disk_read_bytes_per_second = as_value(rates.disk_read);
  kpis.disk_write_bytes_per_second = as_value(rates.disk_write);
  if (rates.disk_free) kpis.disk_free_bytes = static_cast<std::int64_t>(*rates.disk_free);
  return kpis;
}

std::array<std::optional<std::uint64_t>, 23> RealtimeKpiService::counters(const ShareCapacitySample& share) const {
  std::array<std::optional<std::uint64_t>, 23> values{};
  values[0] = share.online_users;
  values[1] = share.user_capacity;
  values[2] = share.committed_files;
  values[3] = share.committed_bytes;
  values[4] = share.connected_links;
  values[5] = share.received_bytes;
  values[6] = share.transmitted_bytes;
  if (const auto& a = inputs_.activity) {
    observability::raise_max(a->online_users_peak, share.online_users);
    observability::raise_max(a->committed_files_peak, share.committed_files);
    values[7] = a->online_users_peak.load();
    values[8] = a->committed_files_peak.load();
    values[9] = a->received_bytes_minutes.last_minute();
    values[10] = a->transmitted_bytes_minutes.last_minute();
    values[11] = a->login_minutes.last_minute();
    values[12] = a->search_minutes.last_minute();
    values[13] = a->browse_minutes.last_minute();
    values[14] = a->transfer_minutes.last_minute();
    values[15] = a->login_minutes.last_day();
    values[16] = a->search_minutes.last_day();
    values[17] = a->browse_minutes.last_day();
    values[18] = a->transfer_minutes.last_day();
    values[19] = a->logins.load();
    values[20] = a->searches.load();
    // Every accepted transfer, local or across a link or the guild.
    const std::uint64_t local = a->transfers_accepted.load();
    const std::uint64_t remote = a->transfers_remote.load();
    values[21] = local > std::numeric_limits<std::uint64_t>::max() - remote ? std::numeric_limits<std::uint64_t>::max()
                                                                             : local + remote;
  }
  values[22] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(inputs_.clock->now() - started_).count());
  return values;
}

void RealtimeKpiService::publish(const RealtimeSnapshot& snapshot) {
  const std::array<std::optional<double>, 10> values{
      static_cast<double>(snapshot.share.online_users),
      static_cast<double>(snapshot.share.committed_files),
      static_cast<double>(snapshot.share.connected_links),
      snapshot.process.cpu.state == metrics::CpuState::Unavailable ? std::nullopt
                                                                   : std::optional<double>(snapshot.process.cpu.percent),
      as_value(snapshot.process.resident_memory_bytes),
      static_cast<double>(snapshot.receive_bytes_per_second),
      static_cast<double>(snapshot.transmit_bytes_per_second),
      as_value(snapshot.disk_read_bytes_per_second),
      as_value(snapshot.disk_write_bytes_per_second),
      as_value(snapshot.process.disk_free_bytes)};
  history_.record(unix_now(*inputs_.clock), snapshot.sampled_at_utc, snapshot.expected_cadence_seconds, values);
  snapshots_.send(std::make_shared<const std::string>(write_realtime_snapshot_json(snapshot)));
}

std::vector<ActivitySeriesDocument> RealtimeKpiService::activity_series(std::int64_t unix_seconds) const {
  // The minute histories in the order of their series: searches, transfers,
  // browses. The full day is the dashboard history's; a snapshot, sent every
  // few seconds, carries the last hour.
  constexpr std::array<std::string_view, 3> kIds{"searches", "transfers", "browses"};
  std::vector<ActivitySeriesDocument> all;
  for (std::size_t index = 0; index < kIds.size(); ++index) {
    auto points = activity_history_.series(index);
    std::erase_if(points, [unix_seconds](const KpiPoint& point) { return unix_seconds - point.unix_seconds > 3600; });
    if (points.empty()) continue;
    all.push_back(ActivitySeriesDocument{kIds[index], 60, std::move(points)});
  }
  return all;
}

std::expected<void, std::string> load_kpi_history(KpiHistory& history, const persistence::MainDatabase& database,
                                                  std::int64_t now_unix, KpiHistory* activity) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(persistence::describe(connection.error()));
  auto rows = metrics::read_buckets_in(*connection, 60, now_unix - 86'400, now_unix + 1);
  if (!rows) return std::unexpected(std::string(metrics::describe(rows.error())));
  for (const auto& row : *rows) {
    const auto& k = row.kpis;
    auto whole = [](const std::optional<std::int64_t>& value) {
      return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
    };
    const std::array<std::optional<double>, 10> values{
        k.online_users,           k.committed_files,
        k.connected_links,        row.summary.cpu_average,
        row.summary.memory_average, k.receive_bytes_per_second,
        k.transmit_bytes_per_second, k.disk_read_bytes_per_second,
        k.disk_write_bytes_per_second, whole(k.disk_free_bytes)};
    history.record(row.bucket_start_utc, rfc3339_utc(row.bucket_start_utc), 60, values);
    if (activity) {
      const std::array<std::optional<double>, 10> counts{whole(k.searches), whole(k.transfers), whole(k.browses)};
      activity->record(row.bucket_start_utc, rfc3339_utc(row.bucket_start_utc), 60, counts);
    }
  }
  return {};
}

namespace {

enum class KpiWake : std::uint8_t { Stop, Wake, Sample, SamplerGone };

// The shutdown signal and the service's wake-up, and the samples while viewing.
// kept alive by: run_realtime_kpi_task, which owns all three and awaits this call
runtime::Awaitable<KpiWake> wait_kpi_event(runtime::WatchReceiver<bool>& shutdown,
                                           // kept alive by: run_realtime_kpi_task, as above
                                           runtime::WatchReceiver<std::uint64_t>& wake,
                                           // kept alive by: run_realtime_kpi_task, as above
                                           runtime::WatchReceiver<std::optional<metrics::ProcessSample>>* samples) {
  using Changed = std::expected<void, runtime::WatchError>;
  std::optional<runtime::WatchReceiver<std::optional<metrics::ProcessSample>>::Source> sample_source;
  auto stop_branch = runtime::branch(shutdown.changed_source(), [&shutdown](Changed&& changed) {
    return std::optional<KpiWake>(!changed || shutdown.borrow() ? KpiWake::Stop : KpiWake::Wake);
  });
  auto wake_branch = runtime::branch(wake.changed_source(), [](Changed&&) { return std::optional<KpiWake>(KpiWake::Wake); });
  KpiWake woken = KpiWake::Stop;
  if (samples) {
    auto waiting = runtime::select(std::move(stop_branch), std::move(wake_branch),
                                   runtime::branch(samples->changed_source(), [](Changed&& changed) {
                                     return std::optional<KpiWake>(changed ? KpiWake::Sample : KpiWake::SamplerGone);
                                   }));
    woken = co_await std::move(waiting);
  } else {
    auto waiting = runtime::select(std::move(stop_branch), std::move(wake_branch));
    woken = co_await std::move(waiting);
  }
  co_return woken;
}

}  // namespace

runtime::Awaitable<void> run_realtime_kpi_task(std::shared_ptr<RealtimeKpiService> service,
                                               std::shared_ptr<metrics::RealtimeSamples> samples,
                                               runtime::WatchReceiver<bool> shutdown) {
  runtime::Clock& clock = *service->inputs().clock;
  auto wake = service->wake_receiver();
  std::uint64_t sequence = 0;
  RateWindow receive, transmit, disk_read, disk_write;
  bool running = !shutdown.borrow();
  while (running) {
    if (service->viewers() == 0) {
      auto waiting = wait_kpi_event(shutdown, wake, nullptr);
      running = co_await std::move(waiting) != KpiWake::Stop;
      continue;
    }
    // Viewing: one sampler subscription whatever the number of views.
    metrics::ProcessSampleSubscription subscription(samples);
    auto sample_receiver = subscription.receiver();
    receive.clear();
    transmit.clear();
    disk_read.clear();
    disk_write.clear();
    {
      const auto share = service->read_share_capacity_sample();
      const auto now = clock.now();
      (void)receive.add(now, share.received_bytes);
      (void)transmit.add(now, share.transmitted_bytes);
    }
    while (running && service->viewers() > 0) {
      auto waiting = wait_kpi_event(shutdown, wake, &sample_receiver);
      const KpiWake woken = co_await std::move(waiting);
      if (woken == KpiWake::Stop || woken == KpiWake::SamplerGone) running = false;
      if (woken != KpiWake::Sample) continue;
      auto sample = sample_receiver.borrow_and_update();
      if (!sample) continue;
      if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        running = false;
        continue;
      }
      if (const auto& committed_totals = service->inputs().committed_totals) {
        auto read = committed_totals();
        service->set_committed_totals(co_await std::move(read));
      }
      RealtimeSnapshot snapshot;
      snapshot.share = service->refresh_share_capacity_sample();
      const auto now = clock.now();
      // Until the window spans a second, the last complete minute's mean.
      const auto& activity = service->inputs().activity;
      snapshot.receive_bytes_per_second = receive.add(now, snapshot.share.received_bytes)
                                              .value_or(activity ? activity->received_bytes_minutes.last_minute() / 60 : 0);
      snapshot.transmit_bytes_per_second =
          transmit.add(now, snapshot.share.transmitted_bytes)
              .value_or(activity ? activity->transmitted_bytes_minutes.last_minute() / 60 : 0);
      if (sample->disk_read_bytes && sample->disk_write_bytes) {
        snapshot.disk_read_bytes_per_second = disk_read.add(now, *sample->disk_read_bytes);
        snapshot.disk_write_bytes_per_second = disk_write.add(now, *sample->disk_write_bytes);
      } else {
        disk_read.clear();
        disk_write.clear();
      }
      snapshot.epoch = service->epoch();
      snapshot.sequence = ++sequence;
      const auto mode = samples->cadence_mode.load(std::memory_order_relaxed);
      snapshot.expected_cadence_seconds = mode == 1 ? 5 : mode == 2 ? 10 : 2;
      snapshot.sampled_at_utc = rfc3339_utc(
          std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
      snapshot.process = *sample;
      snapshot.hardware = service->inputs().hardware;
      snapshot.counters = service->counters(snapshot.share);
      snapshot.activity = service->activity_series(unix_now(clock));
      if (service->inputs().linked_network) snapshot.linked_network = service->inputs().linked_network();
      if (service->inputs().guild_network) snapshot.guild_network = service->inputs().guild_network();
      service->set_latest_rates({snapshot.receive_bytes_per_second, snapshot.transmit_bytes_per_second,
                                 snapshot.disk_read_bytes_per_second, snapshot.disk_write_bytes_per_second,
                                 sample->disk_free_bytes, std::nullopt, sample->resident_memory_bytes});
      service->publish(snapshot);
    }
  }
}

}  // namespace brellix::admin
