// The live operation log as the administration service streams it: the
// items a follower queues, the reader's category filter taken from the
// stored log-output settings, the follower task itself (a snapshot, then
// the live events that pass the filter, heartbeats every 15 s, a fresh
// snapshot after falling behind the feed) and its rendering as
// Server-Sent Events.
// One follower per reader. The follower runs on the executor it is spawned
// on; its stop handle and item receiver belong to the reader's task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "admin/http/message.h"
#include "observability/operation_log.h"
#include "persistence/accounts/settings_sections.h"
#include "persistence/main_database.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"

namespace brellix::admin {

struct OperationLogItem {
  enum class Kind : std::uint8_t { Snapshot, Entry, Heartbeat };
  Kind kind = Kind::Heartbeat;
  std::string id;    // Entry: the event id text, "epoch:sequence"
  std::string json;  // Snapshot: the JSON array text; Entry: the event's JSON object text
};

// What a reader wants to see. Link, local2global, guild, admin, system and
// audit events always pass; while the diagnostic expiry (Unix seconds) lies
// in the future every category passes.
struct OperationLogFilter {
  bool login_logout = true;
  bool search = true;
  bool browse = true;
  bool transfer = true;
  std::optional<std::int64_t> diagnostic_expiry;
};

// The categories that pass at `now_unix`.
observability::OperationCategoryMask visible_operation_categories(const OperationLogFilter& filter,
                                                                  std::int64_t now_unix);

// The filter of the stored log-output settings; every switch on without a
// database. A failed read is the settings' error.
std::expected<OperationLogFilter, persistence::LogOutputSettingsError> log_output_filter(
    const std::optional<persistence::MainDatabase>& database);

// The filter, or the 503 answer `log_output_unavailable` when the stored
// settings cannot be read. For the log routes, which call it on the
// blocking pool.
std::expected<OperationLogFilter, http::Response> log_output_filter_or_unavailable(
    const std::optional<persistence::MainDatabase>& database);

// "[" + the texts joined by "," + "]"; the texts are not re-read.
std::string join_json_array(const std::vector<std::string>& texts);

// "epoch:sequence" in decimal. Read back with
// observability::parse_operation_log_position.
std::string operation_event_id(const observability::OperationLogPosition& position);

// What the follower needs of the server; every part outlives the follower
// (the scheduler's pool and clock).
struct OperationLogFollowerContext {
  observability::OperationRecorder log;
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
  boost::asio::any_io_executor executor;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
  std::size_t snapshot_limit = 1000;
};

// The reader's side of a follower. Dropping `stop` (or the receiver) ends
// the follower; `items` yields its items and then Closed.
struct OperationLogFollower {
  runtime::OneshotSender<std::monostate> stop;
  runtime::QueueReceiver<OperationLogItem> items;
};

// Subscribes to the live feed at once (so that nothing between the snapshot
// and the first live event is lost) and spawns the follower on the
// context's executor. `context.log` must be set.
OperationLogFollower spawn_operation_log_follower(const OperationLogFollowerContext& context,
                                                  std::optional<observability::OperationLogPosition> resume,
                                                  OperationLogFilter filter);

// The next Server-Sent Event of a follower's stream, none once the follower
// has ended: Snapshot as "log_snapshot", Entry as "log" with its id (both
// with a 2 s retry), Heartbeat as the comment "heartbeat".
// kept alive by: the stream body that owns the receiver and awaits this call
runtime::Awaitable<std::optional<std::string>> log_stream_event(runtime::QueueReceiver<OperationLogItem>& items);

// A stream body over a follower: what GET /api/v1/logs/stream answers with.
std::shared_ptr<http::BodyStream> operation_log_event_stream(OperationLogFollower follower);

// Last-Event-ID as a resume position: only tabs and visible ASCII, and a
// valid event id; anything else is none.
std::optional<observability::OperationLogPosition> resume_position_of(const http::Headers& headers);

}  // namespace brellix::admin
