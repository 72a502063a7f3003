#include "admin/statistics/realtime_routes.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <utility>

#include "admin/errors.h"
#include "runtime/select.h"

namespace brellix::admin {

namespace {

using Frame = std::shared_ptr<const std::string>;

// The frame record's "epoch:sequence", read from the record as its writer
// lays it out; empty when the record does not carry them.
std::string frame_id(std::string_view record, std::string_view epoch) {
  constexpr std::string_view kKey = R"("sequence":)";
  const auto at = record.find(kKey);
  if (at == std::string_view::npos) return {};
  std::size_t end = at + kKey.size();
  while (end < record.size() && record[end] >= '0' && record[end] <= '9') ++end;
  return std::string(epoch) + ":" + std::string(record.substr(at + kKey.size(), end - at - kKey.size()));
}

class RealtimeMetricsStream final : public http::BodyStream {
 public:
  explicit RealtimeMetricsStream(RealtimeRoutesState state)
      : state_(std::move(state)),
        next_tick_(state_.service->inputs().clock->now() +
                   std::chrono::duration_cast<runtime::SteadyTime::duration>(state_.heartbeat)) {}

  runtime::Awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> piece;
    if (!subscription_) {
      // The view counts from here until the stream is dropped.
      subscription_.emplace(state_.service->subscribe_metrics());
      if (Frame frame = subscription_->snapshots.borrow_and_update()) piece = event_of(*frame);
    }
    runtime::Clock& clock = *state_.service->inputs().clock;
    enum class Wake : std::uint8_t { Changed, Closed, Tick };
    while (!piece && !closed_) {
      auto waiting = runtime::select(
          runtime::branch(subscription_->snapshots.changed_source(),
                          [](std::expected<void, runtime::WatchError>&& changed) {
                            return std::optional<Wake>(changed ? Wake::Changed : Wake::Closed);
                          }),
          runtime::branch(runtime::deadline(clock, next_tick_),
                          [](std::monostate) { return std::optional<Wake>(Wake::Tick); }));
      const Wake wake = co_await std::move(waiting);
      if (wake == Wake::Closed) {
        closed_ = true;
      } else if (wake == Wake::Tick) {
        const auto period = std::chrono::duration_cast<runtime::SteadyTime::duration>(state_.heartbeat);
        while (next_tick_ <= clock.now()) next_tick_ += period;
        piece = http::format_sse_comment("heartbeat");
      } else if (Frame frame = subscription_->snapshots.borrow_and_update()) {
        piece = event_of(*frame);
      }
    }
    co_return piece;
  }

 private:
  std::string event_of(const std::string& record) const {
    return http::format_sse_event({"metrics", frame_id(record, state_.service->epoch()), std::nullopt, record});
  }

  RealtimeRoutesState state_;
  std::optional<MetricsSubscription> subscription_;
  runtime::SteadyTime next_tick_;
  bool closed_ = false;
};

runtime::Awaitable<http::Response> get_realtime_metrics(RealtimeRoutesState state, http::Request) {
  co_return http::event_stream_response(std::make_shared<RealtimeMetricsStream>(std::move(state)));
}

runtime::Awaitable<http::Response> get_dashboard_history(RealtimeRoutesState state, http::Request) {
  co_return json_response(200, write_dashboard_history(*state.service));
}

nlohmann::ordered_json points_json(const std::vector<KpiPoint>& points) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& point : points) {
    if (!point.value) continue;
    nlohmann::ordered_json entry;
    entry["sampledAtUtc"] = point.sampled_at_utc;
    entry["value"] = std::isfinite(*point.value) ? nlohmann::ordered_json(*point.value) : nlohmann::ordered_json();
    array.push_back(std::move(entry));
  }
  return array;
}

}  // namespace

std::string write_dashboard_history(RealtimeKpiService& service) {
  // Code order: the first seven stored series, the three activity series,
  // then the three disk series.
  constexpr std::array<std::string_view, 3> kActivityIds{"searches", "transfers", "browses"};
  KpiHistory& history = service.history();
  const std::uint64_t cadence = history.cadence_seconds();
  auto all = nlohmann::ordered_json::array();
  auto series = [&all, cadence](std::string_view id, const std::vector<KpiPoint>& points) {
    nlohmann::ordered_json entry;
    entry["id"] = id;
    entry["expectedCadenceSeconds"] = cadence;
    entry["points"] = points_json(points);
    all.push_back(std::move(entry));
  };
  for (std::size_t index = 0; index < 7; ++index) series(kKpiSeries[index], history.series(index));
  for (std::size_t index = 0; index < kActivityIds.size(); ++index) {
    series(kActivityIds[index], service.activity_history().series(index));
  }
  for (std::size_t index = 7; index < kKpiSeries.size(); ++index) series(kKpiSeries[index], history.series(index));
  nlohmann::ordered_json document;
  document["series"] = std::move(all);
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Router realtime_routes(RealtimeRoutesState state) {
  http::Router router;
  router.route("/api/v1/realtime/metrics", "GET", http::bind_state<get_realtime_metrics>(state));
  router.route("/api/v1/dashboard/history", "GET", http::bind_state<get_dashboard_history>(state));
  return router;
}

}  // namespace brellix::admin
