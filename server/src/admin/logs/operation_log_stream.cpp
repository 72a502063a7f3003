#include "admin/logs/operation_log_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

#include "admin/errors.h"
#include "runtime/select.h"

namespace brellix::admin {

namespace {

using observability::OperationCategory;
using observability::OperationCategoryMask;
using observability::OperationLogPosition;
using observability::category_bit;

constexpr std::uint64_t kRetryMs = 2000;

std::int64_t unix_now(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

bool category_passes(OperationCategoryMask visible, OperationCategory category) {
  return (visible & category_bit(category)) != 0;
}

struct SnapshotAnswer {
  std::string array = "[]";
  std::optional<OperationLogPosition> reach;
};

using StopReceiver = runtime::OneshotReceiver<std::monostate>;
using ItemSender = runtime::BoundedSender<OperationLogItem>;

// The snapshot query on the blocking pool, raced against the stop signal:
// none when the stop came first. A failed query is an empty snapshot.
// kept alive by: run_follower, which owns the context, the stop receiver and awaits this call
runtime::Awaitable<std::optional<SnapshotAnswer>> query_snapshot(const OperationLogFollowerContext& context,
                                                                 // kept alive by: run_follower, as above
                                                                 StopReceiver& stop,
                                                                 std::optional<OperationLogPosition> after,
                                                                 OperationCategoryMask visible) {
  using Result = std::expected<observability::OperationSnapshot, observability::OperationStoreError>;
  auto [sender, receiver] = runtime::make_oneshot<Result>();
  std::optional<SnapshotAnswer> answer;
  auto job = [log = context.log, after, visible, limit = context.snapshot_limit,
              sender = std::move(sender)]() mutable { (void)sender.send(log->query_snapshot(after, visible, limit)); };
  const bool queued = context.blocking->submit(std::move(job));
  if (!queued) {
    answer.emplace();
  } else {
    auto waiting = runtime::select(
        runtime::branch(stop.source(),
                        [](auto&&) { return std::optional<std::optional<Result>>(std::optional<Result>()); }),
        runtime::branch(receiver.source(), [](std::expected<Result, runtime::OneshotError>&& got) {
          std::optional<Result> result;
          if (got) result.emplace(std::move(*got));
          else result.emplace(std::unexpect, observability::OperationStoreError::Closed);
          return std::optional<std::optional<Result>>(std::move(result));
        }));
    auto outcome = co_await std::move(waiting);
    if (outcome) {
      answer.emplace();
      if (*outcome) {
        answer->array = join_json_array((*outcome)->events);
        answer->reach = (*outcome)->position;
      }
    }
  }
  co_return answer;
}

// Queues one item, waiting for the reader while watching the stop signal;
// false when the follower must end (stopped, or the reader is gone).
// kept alive by: run_follower, which owns both and awaits this call
runtime::Awaitable<bool> deliver(ItemSender& items, StopReceiver& stop, OperationLogItem item) {
  using Permit = runtime::SlotPermit<OperationLogItem>;
  auto waiting = runtime::select(
      runtime::branch(stop.source(), [](auto&&) { return std::optional<std::optional<Permit>>(std::optional<Permit>()); }),
      runtime::branch(items.reserve_source(), [](std::expected<Permit, runtime::QueueError>&& got) {
        std::optional<Permit> permit;
        if (got) permit.emplace(std::move(*got));
        return std::optional<std::optional<Permit>>(std::move(permit));
      }));
  auto permit = co_await std::move(waiting);
  const bool sent = permit.has_value();
  if (sent) std::move(*permit).send(std::move(item));
  co_return sent;
}

enum class Wake : std::uint8_t { Stop, Tick, Event };
struct Woken {
  Wake wake = Wake::Stop;
  std::optional<observability::OperationFeedNext> next;
};

runtime::Awaitable<void> run_follower(OperationLogFollowerContext context,
                                      observability::OperationFeed::Subscriber feed, StopReceiver stop,
                                      ItemSender items, std::optional<OperationLogPosition> resume,
                                      OperationLogFilter filter) {
  runtime::Clock& clock = *context.clock;
  std::optional<OperationLogPosition> delivered;
  bool running = true;

  auto first = query_snapshot(context, stop, resume, visible_operation_categories(filter, unix_now(clock)));
  auto snapshot = co_await std::move(first);
  if (!snapshot) running = false;
  if (running) {
    OperationLogItem item{OperationLogItem::Kind::Snapshot, {}, std::move(snapshot->array)};
    auto sending = deliver(items, stop, std::move(item));
    running = co_await std::move(sending);
    delivered = snapshot->reach;
  }
  runtime::SteadyTime next_tick = clock.now() + std::chrono::duration_cast<runtime::SteadyTime::duration>(context.heartbeat);
  while (running) {
    auto waiting = runtime::select(
        runtime::branch(stop.source(), [](auto&&) { return std::optional<Woken>(Woken{Wake::Stop, {}}); }),
        runtime::branch(runtime::deadline(clock, next_tick),
                        [](std::monostate) { return std::optional<Woken>(Woken{Wake::Tick, {}}); }),
        runtime::branch(feed.source(), [](observability::OperationFeedNext&& next) {
          return std::optional<Woken>(Woken{Wake::Event, std::move(next)});
        }));
    Woken woken = co_await std::move(waiting);
    if (woken.wake == Wake::Stop) {
      running = false;
    } else if (woken.wake == Wake::Tick) {
      // Missed ticks are skipped, not replayed.
      const auto period = std::chrono::duration_cast<runtime::SteadyTime::duration>(context.heartbeat);
      while (next_tick <= clock.now()) next_tick += period;
      auto sending = deliver(items, stop, OperationLogItem{});
      running = co_await std::move(sending);
    } else if (auto* event = std::get_if<observability::OperationFeedItem>(&*woken.next)) {
      const bool fresh = !delivered || event->position > *delivered;
      if (fresh) {
        delivered = event->position;
        if (category_passes(visible_operation_categories(filter, unix_now(clock)), event->category)) {
          OperationLogItem item{OperationLogItem::Kind::Entry, operation_event_id(event->position), *event->json};
          auto sending = deliver(items, stop, std::move(item));
          running = co_await std::move(sending);
        }
      }
    } else if (std::holds_alternative<observability::OperationFeedLagged>(*woken.next)) {
      // Lost events are replaced by the newest visible ones, not resumed.
      auto again = query_snapshot(context, stop, std::nullopt, visible_operation_categories(filter, unix_now(clock)));
      auto refreshed = co_await std::move(again);
      if (!refreshed) {
        running = false;
      } else {
        OperationLogItem item{OperationLogItem::Kind::Snapshot, {}, std::move(refreshed->array)};
        auto sending = deliver(items, stop, std::move(item));
        running = co_await std::move(sending);
        if (refreshed->reach && (!delivered || *refreshed->reach > *delivered)) delivered = refreshed->reach;
      }
    } else {
      running = false;  // the operation log shut down
    }
  }
}

class OperationLogEventStream final : public http::BodyStream {
 public:
  explicit OperationLogEventStream(OperationLogFollower follower) : follower_(std::move(follower)) {}

  runtime::Awaitable<std::optional<std::string>> next() override {
    auto pulling = log_stream_event(follower_.items);
    co_return co_await std::move(pulling);
  }

 private:
  OperationLogFollower follower_;
};

}  // namespace

OperationCategoryMask visible_operation_categories(const OperationLogFilter& filter, std::int64_t now_unix) {
  if (filter.diagnostic_expiry && *filter.diagnostic_expiry > now_unix) return observability::kAllOperationCategories;
  OperationCategoryMask mask = category_bit(OperationCategory::Link) | category_bit(OperationCategory::Local2Global) |
                               category_bit(OperationCategory::Guild) | category_bit(OperationCategory::Admin) |
                               category_bit(OperationCategory::System) | category_bit(OperationCategory::Audit);
  if (filter.login_logout) mask |= category_bit(OperationCategory::Login) | category_bit(OperationCategory::Logout);
  if (filter.search) mask |= category_bit(OperationCategory::Search);
  if (filter.browse) mask |= category_bit(OperationCategory::Browse);
  if (filter.transfer) mask |= category_bit(OperationCategory::Transfer);
  return mask;
}

std::expected<OperationLogFilter, persistence::LogOutputSettingsError> log_output_filter(
    const std::optional<persistence::MainDatabase>& database) {
  OperationLogFilter filter;
  if (!database) return filter;
  auto settings = persistence::read_log_output_settings(*database);
  if (!settings) return std::unexpected(settings.error());
  filter.login_logout = settings->login_logout;
  filter.search = settings->search_requests;
  filter.browse = settings->browse;
  filter.transfer = settings->file_transfers;
  if (settings->diagnostic_expiry) filter.diagnostic_expiry = settings->diagnostic_expiry->expires_at;
  return filter;
}

std::expected<OperationLogFilter, http::Response> log_output_filter_or_unavailable(
    const std::optional<persistence::MainDatabase>& database) {
  auto filter = log_output_filter(database);
  if (!filter) return std::unexpected(error_response(503, "log_output_unavailable"));
  return *filter;
}

std::string join_json_array(const std::vector<std::string>& texts) {
  std::size_t size = 2;
  for (const auto& text : texts) size += text.size() + 1;
  std::string joined;
  joined.reserve(size);
  joined += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined += ',';
    joined += texts[i];
  }
  joined += ']';
  return joined;
}

std::string operation_event_id(const OperationLogPosition& position) {
  return std::to_string(position.epoch) + ":" + std::to_string(position.sequence);
}

OperationLogFollower spawn_operation_log_follower(const OperationLogFollowerContext& context,
                                                  std::optional<OperationLogPosition> resume,
                                                  OperationLogFilter filter) {
  auto feed = context.log->feed().subscribe();
  auto [stop_sender, stop_receiver] = runtime::make_oneshot<std::monostate>();
  auto [item_sender, item_receiver] = runtime::make_bounded_queue<OperationLogItem>(1);
  auto task = run_follower(context, std::move(feed), std::move(stop_receiver), std::move(item_sender), resume, filter);
  boost::asio::co_spawn(context.executor, std::move(task), boost::asio::detached);
  return OperationLogFollower{std::move(stop_sender), std::move(item_receiver)};
}

// kept alive by: the stream body that owns the receiver and awaits this call
runtime::Awaitable<std::optional<std::string>> log_stream_event(runtime::QueueReceiver<OperationLogItem>& items) {
  std::optional<std::string> event;
  auto receiving = items.receive();
  auto item = co_await std::move(receiving);
  if (item) {
    switch (item->kind) {
      case OperationLogItem::Kind::Snapshot:
        event = http::format_sse_event({"log_snapshot", std::nullopt, kRetryMs, std::move(item->json)});
        break;
      case OperationLogItem::Kind::Entry:
        event = http::format_sse_event({"log", std::move(item->id), kRetryMs, std::move(item->json)});
        break;
      case OperationLogItem::Kind::Heartbeat:
        event = http::format_sse_comment("heartbeat");
        break;
    }
  }
  co_return event;
}

std::shared_ptr<http::BodyStream> operation_log_event_stream(OperationLogFollower follower) {
  return std::make_shared<OperationLogEventStream>(std::move(follower));
}

std::optional<OperationLogPosition> resume_position_of(const http::Headers& headers) {
  const auto text = headers.get("Last-Event-ID");
  if (!text || !http::is_visible_header_text(*text)) return std::nullopt;
  return observability::parse_operation_log_position(*text);
}

}  // namespace brellix::admin
