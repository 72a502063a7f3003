// The events WebSocket of the web interface, GET /api/v1/events/ws: the
// browser subscribes to realtime metrics, the operation log and the console
// channel's messages, and the socket task relays them as
// {"type":…,"data":…} text messages, pings every 15 s, drops a browser that
// sent nothing for 45 s, re-checks the administrator's lease before each
// batch it sends and closes with its codes on a bad command, a binary
// message, shutdown or a lost lease.
// One task per socket, on its connection's task; the sources it reads are
// shared and safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/access/auth.h"
#include "admin/http/message.h"
#include "admin/http/router.h"
#include "admin/logs/operation_log_stream.h"
#include "console_channel_view/console_channel_view.h"
#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "runtime/watch.h"

namespace brellix::admin {

enum class EventsTopic : std::uint8_t { Metrics, Log, Channel };

// "metrics", "log", "channel".
std::string_view topic_name(EventsTopic topic);

struct EventsSocketCommand {
  std::vector<EventsTopic> subscribe;
  std::vector<EventsTopic> unsubscribe;
};

// An object with the optional keys "subscribe" and "unsubscribe", or the
// two lists as an array; none when the text is not such a command.
std::optional<EventsSocketCommand> parse_events_socket_command(std::string_view text);

// The realtime KPI service, whose metrics subscriptions the socket follows.
class RealtimeKpiService;

// What each socket is handed. Absent sources answer their topic with an
// `unavailable` message.
struct EventsSocketState {
  observability::OperationRecorder log;
  std::optional<persistence::MainDatabase> settings;  // the stored log-output settings
  std::shared_ptr<RealtimeKpiService> metrics;  // absent: metrics unavailable
  std::shared_ptr<console_channel_view::ConsoleChannelView> channel;
  std::optional<runtime::WatchReceiver<bool>> shutdown;
  runtime::BlockingPool* blocking = nullptr;
  runtime::Clock* clock = nullptr;
  // How often the socket pings, and how long a browser may send nothing
  // (pongs count) before it is dropped. Only the tests over the built
  // program shorten them (entry/timer_overrides.h).
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds idle_limit{45'000};
};

// {"type":<type>,"data":<data>}, the data inserted as it is.
std::string events_envelope(std::string_view type, std::string_view data);
// {"type":"unavailable","data":{"error":<code>,"stream":<topic>}}.
std::string events_unavailable_message(EventsTopic topic, std::string_view code);
// log_snapshot or log; none for a heartbeat.
std::optional<std::string> log_item_message(const OperationLogItem& item);

void register_events_socket_route(http::Router& router, EventsSocketState state);

// Runs one socket until the browser leaves, the lease is lost or the server
// stops.
runtime::Awaitable<void> serve_events_socket(std::shared_ptr<http::WebSocket> socket, EventsSocketState state,
                                             AuthLease lease);

}  // namespace brellix::admin
