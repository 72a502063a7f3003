#include "admin/serving/events_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>
#include <variant>

#include "admin/documents/reader.h"
#include "admin/statistics/realtime.h"
#include "runtime/fair_select.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/timer.h"

namespace brellix::admin {

namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator&&;
using Message = http::WebSocket::Message;

constexpr std::chrono::seconds kSendLimit{30};

constexpr std::array<documents::FieldSpec, 2> kCommandFields{{
    {"subscribe", documents::FieldKind::TextList, documents::Presence::DefaultedOrNull},
    {"unsubscribe", documents::FieldKind::TextList, documents::Presence::DefaultedOrNull},
}};
constexpr documents::DocumentSpec kCommandSpec{"EventsSocketCommand", kCommandFields, true};

std::optional<EventsTopic> topic_of(std::string_view word) {
  if (word == "metrics") return EventsTopic::Metrics;
  if (word == "log") return EventsTopic::Log;
  if (word == "channel") return EventsTopic::Channel;
  return std::nullopt;
}

std::optional<std::vector<EventsTopic>> topics_of(const documents::FieldValue& value) {
  std::vector<EventsTopic> topics;
  if (const auto* words = std::get_if<std::vector<std::string>>(&value)) {
    for (const auto& word : *words) {
      auto topic = topic_of(word);
      if (!topic) return std::nullopt;
      topics.push_back(*topic);
    }
  }
  return topics;
}

// A source that takes part in a wait only while its subscription exists.
template <typename Source>
struct MaybeSource {
  std::optional<Source> inner;
  auto try_take() -> decltype(inner->try_take()) {
    if (!inner) return std::nullopt;
    return inner->try_take();
  }
  void arm(const runtime::Waker& waker) {
    if (inner) inner->arm(waker);
  }
  void disarm() {
    if (inner) inner->disarm();
  }
};

struct Subscriptions {
  std::optional<MetricsSubscription> metrics;
  std::optional<OperationLogFollower> log;
  std::optional<console_channel_view::ConsoleChannelSubscriber> channel;
};

struct ShutdownChanged {};
struct Incoming {
  std::optional<Message> message;  // none: the connection ended
};
struct KeepAliveTick {};
struct MetricsChanged {
  bool gone = false;
};
struct LogNext {
  std::optional<OperationLogItem> item;  // none: the follower ended
};
struct ChannelNext {
  std::optional<console_channel_view::ConsoleChannelEvent> event;
  bool closed = false;
};
using Woken = std::variant<ShutdownChanged, Incoming, KeepAliveTick, MetricsChanged, LogNext, ChannelNext>;

struct Outgoing {
  bool ping = false;
  std::string text;
};

struct Close {
  std::uint16_t code = 1000;
  std::string reason;
};

enum class LeaseCheck : std::uint8_t { Valid, Lost, Unavailable };

// The lease as the lease-bound event streams check it; a re-check that
// cannot be answered now is not a lost login.
// kept alive by: run_socket, which owns the lease and awaits this call
runtime::Awaitable<LeaseCheck> check_lease(AuthLease& lease) {
  LeaseCheck result = LeaseCheck::Valid;
  runtime::Clock& clock = *lease.auth->clock;
  if (!admin_access_still_permitted(lease)) {
    result = LeaseCheck::Lost;
  } else if (lease.kind == AuthLease::Kind::Session &&
             (!admin_access_still_permitted_now(lease) ||
              clock.now() - lease.check_time >= lease.auth->recheck_interval)) {
    auto checking = recheck_lease_credentials(lease);
    auto checked = co_await std::move(checking);
    if (!checked) {
      result = checked.error() == CredentialFailure::Unavailable ? LeaseCheck::Unavailable : LeaseCheck::Lost;
    } else if (!admin_access_still_permitted_now(lease)) {
      result = LeaseCheck::Lost;
    } else {
      lease.check_time = clock.now();
    }
  }
  co_return result;
}

// Hands the socket's messages to the socket task; ends when the connection
// does (after the task's abort at the latest) or the task is gone.
runtime::Awaitable<void> read_socket(std::shared_ptr<http::WebSocket> socket,
                                     runtime::BoundedSender<Incoming> incoming) {
  bool open = true;
  while (open) {
    auto reading = socket->read();
    auto message = co_await std::move(reading);
    open = message.has_value();
    auto reserving = incoming.reserve();
    auto permit = co_await std::move(reserving);
    if (!permit) break;
    std::move(*permit).send(Incoming{std::move(message)});
  }
}

class SocketTask {
 public:
  SocketTask(std::shared_ptr<http::WebSocket> socket, EventsSocketState state, AuthLease lease,
             runtime::QueueReceiver<Incoming> incoming)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        lease_(std::move(lease)),
        incoming_(std::move(incoming)),
        last_received_(state_.clock->now()),
        next_tick_(last_received_ + state_.keep_alive) {}

  runtime::Awaitable<void> run() {
    bool running = true;
    bool first = true;
    while (running) {
      Woken woken{KeepAliveTick{}};
      if (first && state_.shutdown && state_.shutdown->borrow()) {
        woken = ShutdownChanged{};  // stopping already
      } else {
        auto waiting = wait();
        woken = co_await std::move(waiting);
      }
      first = false;
      std::optional<Close> close;
      bool end = false;
      if (std::holds_alternative<ShutdownChanged>(woken)) {
        close = Close{1001, "server_stopping"};
      } else if (auto* incoming = std::get_if<Incoming>(&woken)) {
        last_received_ = state_.clock->now();
        if (!incoming->message) {
          end = true;
        } else if (!incoming->message->text) {
          close = Close{1003, "text_only"};
        } else if (auto command = parse_events_socket_command(incoming->message->data); !command) {
          close = Close{1008, "invalid_request"};
        } else {
          auto applying = apply(std::move(*command));
          co_await std::move(applying);
        }
      } else if (std::holds_alternative<KeepAliveTick>(woken)) {
        end = !keep_alive();
      } else if (auto* metrics = std::get_if<MetricsChanged>(&woken)) {
        if (metrics->gone) {
          subscriptions_.metrics.reset();
        } else {
          queue_metrics();
        }
      } else if (auto* log = std::get_if<LogNext>(&woken)) {
        if (!log->item) {
          subscriptions_.log.reset();
        } else if (auto message = log_item_message(*log->item)) {
          pending_.push_back({false, std::move(*message)});
        }
      } else if (auto* channel = std::get_if<ChannelNext>(&woken)) {
        if (channel->closed) {
          subscriptions_.channel.reset();
        } else if (channel->event) {
          pending_.push_back(
              {false, events_envelope("channel_message", console_channel_view::console_channel_event_json(*channel->event))});
        }
      }
      if (close) {
        auto closing = close_with(std::move(*close));
        co_await std::move(closing);
        running = false;
      } else if (end) {
        running = false;
      } else if (!pending_.empty()) {
        auto sending = send_pending();
        running = co_await std::move(sending);
      }
    }
    subscriptions_ = Subscriptions{};
    socket_->abort();
    incoming_.close();
  }

 private:
  runtime::Awaitable<Woken> wait() {
    using runtime::branch;
    runtime::Clock& clock = *state_.clock;
    MaybeSource<runtime::WatchReceiver<bool>::Source> shutdown;
    if (state_.shutdown) shutdown.inner.emplace(state_.shutdown->changed_source());
    MaybeSource<runtime::WatchReceiver<std::shared_ptr<const std::string>>::Source> metrics;
    if (subscriptions_.metrics) metrics.inner.emplace(subscriptions_.metrics->snapshots.changed_source());
    MaybeSource<runtime::QueueReceiver<OperationLogItem>::Source> log;
    if (subscriptions_.log) log.inner.emplace(subscriptions_.log->items.source());
    MaybeSource<console_channel_view::ConsoleChannelSubscriber::Source> channel;
    if (subscriptions_.channel) channel.inner.emplace(subscriptions_.channel->source());
    // Each source hands over one thing per turn; every turn starts at a
    // random source, so that a busy stream cannot starve the others.
    auto selecting = runtime::select_fair(
        branch(std::move(shutdown),
               [this](std::expected<void, runtime::WatchError>&& changed) -> std::optional<Woken> {
                 if (changed && !state_.shutdown->borrow()) return std::nullopt;
                 return Woken(ShutdownChanged{});
               }),
        branch(incoming_.source(),
               [](std::expected<Incoming, runtime::QueueError>&& got) -> std::optional<Woken> {
                 if (!got) return Woken(Incoming{});
                 return Woken(std::move(*got));
               }),
        branch(runtime::deadline(clock, next_tick_), [](std::monostate) { return std::optional<Woken>(KeepAliveTick{}); }),
        branch(std::move(metrics),
               [](std::expected<void, runtime::WatchError>&& changed) {
                 return std::optional<Woken>(MetricsChanged{!changed.has_value()});
               }),
        branch(std::move(log),
               [](std::expected<OperationLogItem, runtime::QueueError>&& got) {
                 LogNext next;
                 if (got) next.item = std::move(*got);
                 return std::optional<Woken>(std::move(next));
               }),
        branch(std::move(channel), [](runtime::BroadcastNext<console_channel_view::ConsoleChannelEvent>&& next) {
          ChannelNext woke;
          if (auto* event = std::get_if<console_channel_view::ConsoleChannelEvent>(&next)) {
            woke.event = std::move(*event);
          } else if (std::holds_alternative<runtime::BroadcastClosed>(next)) {
            woke.closed = true;
          }
          return std::optional<Woken>(std::move(woke));
        }));
    co_return co_await std::move(selecting);
  }

  // The unsubscribe list first, then the subscribe list in its order.
  runtime::Awaitable<void> apply(EventsSocketCommand command) {
    for (const auto topic : command.unsubscribe) drop(topic);
    for (const auto topic : command.subscribe) {
      if (topic == EventsTopic::Metrics) {
        if (!state_.metrics) {
          pending_.push_back({false, events_unavailable_message(topic, "realtime_unavailable")});
        } else {
          subscriptions_.metrics.emplace(state_.metrics->subscribe_metrics());
          queue_metrics();
        }
      } else if (topic == EventsTopic::Channel) {
        if (!state_.channel) {
          pending_.push_back({false, events_unavailable_message(topic, "console_channel_unavailable")});
        } else {
          subscriptions_.channel.emplace(state_.channel->subscribe());
        }
      } else {
        subscriptions_.log.reset();
        if (!state_.log) {
          pending_.push_back({false, events_unavailable_message(topic, "observability_unavailable")});
        } else {
          auto job = [settings = state_.settings] { return log_output_filter(settings); };
          auto reading = runtime::run_blocking(*state_.blocking, std::move(job));
          auto filter = co_await std::move(reading);
          if (!filter || !*filter) {
            pending_.push_back({false, events_unavailable_message(topic, "log_output_unavailable")});
          } else {
            auto executor = co_await boost::asio::this_coro::executor;
            OperationLogFollowerContext context{state_.log, state_.blocking, state_.clock, executor};
            subscriptions_.log.emplace(spawn_operation_log_follower(context, std::nullopt, **filter));
          }
        }
      }
    }
  }

  void drop(EventsTopic topic) {
    if (topic == EventsTopic::Metrics) subscriptions_.metrics.reset();
    if (topic == EventsTopic::Log) subscriptions_.log.reset();
    if (topic == EventsTopic::Channel) subscriptions_.channel.reset();
  }

  void queue_metrics() {
    auto snapshot = subscriptions_.metrics->snapshots.borrow_and_update();
    if (snapshot) pending_.push_back({false, events_envelope("metrics", *snapshot)});
  }

  // False when the browser has been silent too long; else a ping is queued.
  bool keep_alive() {
    const auto now = state_.clock->now();
    while (next_tick_ <= now) next_tick_ += state_.keep_alive;  // missed ticks are skipped
    const auto controls = socket_->control_frames_received();
    if (controls != controls_seen_) {
      // Pongs and pings are activity too; one arrived since the last tick.
      controls_seen_ = controls;
      last_received_ = now;
    }
    if (now - last_received_ >= state_.idle_limit) return false;
    pending_.push_back({true, {}});
    return true;
  }

  // Sends what is pending in order, each message once the lease still
  // holds; false when the socket ends. A lost lease drops the rest and
  // closes; a check that cannot be answered keeps the rest for the next send.
  runtime::Awaitable<bool> send_pending() {
    bool open = true;
    bool held = true;
    std::size_t sent_count = 0;
    while (open && held && sent_count < pending_.size()) {
      auto checking = check_lease(lease_);
      const LeaseCheck lease = co_await std::move(checking);
      if (lease == LeaseCheck::Lost) {
        pending_.clear();
        sent_count = 0;
        auto closing = close_with(Close{1008, "admin_authentication_required"});
        co_await std::move(closing);
        open = false;
      } else if (lease == LeaseCheck::Unavailable) {
        held = false;
      } else {
        Outgoing& item = pending_[sent_count++];
        auto sending = item.ping ? socket_->ping({}) : socket_->write(Message{true, std::move(item.text)});
        auto limited = runtime::with_timeout(*state_.clock, kSendLimit, std::move(sending));
        auto sent = co_await std::move(limited);
        open = sent && *sent;
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent_count));
    co_return open;
  }

  runtime::Awaitable<void> close_with(Close close) {
    auto closing = socket_->close(close.code, std::move(close.reason));
    auto limited = runtime::with_timeout(*state_.clock, kSendLimit, std::move(closing));
    (void)co_await std::move(limited);
  }

  std::shared_ptr<http::WebSocket> socket_;
  EventsSocketState state_;
  AuthLease lease_;
  runtime::QueueReceiver<Incoming> incoming_;
  Subscriptions subscriptions_;
  std::vector<Outgoing> pending_;
  runtime::SteadyTime last_received_;
  runtime::SteadyTime next_tick_;
  std::uint64_t controls_seen_ = 0;
};

runtime::Awaitable<void> run_socket_task(std::shared_ptr<SocketTask> task) {
  auto running = task->run();
  co_await std::move(running);
}

}  // namespace

std::string_view topic_name(EventsTopic topic) {
  switch (topic) {
    case EventsTopic::Metrics: return "metrics";
    case EventsTopic::Log: return "log";
    case EventsTopic::Channel: return "channel";
  }
  return "metrics";
}

std::optional<EventsSocketCommand> parse_events_socket_command(std::string_view text) {
  auto read = documents::read_json_text(text, kCommandSpec);
  if (!read) return std::nullopt;
  auto subscribe = topics_of((*read)[0]);
  auto unsubscribe = topics_of((*read)[1]);
  if (!subscribe || !unsubscribe) return std::nullopt;
  return EventsSocketCommand{std::move(*subscribe), std::move(*unsubscribe)};
}

std::string events_envelope(std::string_view type, std::string_view data) {
  std::string message;
  message.reserve(type.size() + data.size() + 20);
  message += R"({"type":")";
  message += type;  // the types are fixed words that need no escaping
  message += R"(","data":)";
  message += data;
  message += '}';
  return message;
}

std::string events_unavailable_message(EventsTopic topic, std::string_view code) {
  return events_envelope("unavailable",
                         std::string(R"({"error":")") + std::string(code) + R"(","stream":")" +
                             std::string(topic_name(topic)) + "\"}");
}

std::optional<std::string> log_item_message(const OperationLogItem& item) {
  switch (item.kind) {
    case OperationLogItem::Kind::Snapshot: return events_envelope("log_snapshot", item.json);
    case OperationLogItem::Kind::Entry: return events_envelope("log", item.json);
    case OperationLogItem::Kind::Heartbeat: return std::nullopt;
  }
  return std::nullopt;
}

runtime::Awaitable<void> serve_events_socket(std::shared_ptr<http::WebSocket> socket, EventsSocketState state,
                                             AuthLease lease) {
  auto [sender, receiver] = runtime::make_bounded_queue<Incoming>(1);
  auto task = std::make_shared<SocketTask>(socket, std::move(state), std::move(lease), std::move(receiver));
  // The reader ends with the connection, which the task aborts as it ends.
  auto both = read_socket(socket, std::move(sender)) && run_socket_task(task);
  co_await std::move(both);
}

void register_events_socket_route(http::Router& router, EventsSocketState state) {
  auto shared = std::make_shared<const EventsSocketState>(std::move(state));
  router.route("/api/v1/events/ws", "GET", [shared](http::Request request) -> runtime::Awaitable<http::Response> {
    http::Response response;
    const AuthLease* lease = request.extensions.get<AuthLease>();
    if (!lease) {
      response.status = 401;
    } else {
      response = http::websocket_response([state = *shared, lease = *lease](std::shared_ptr<http::WebSocket> socket) {
        return serve_events_socket(std::move(socket), state, lease);
      });
    }
    co_return response;
  });
}

}  // namespace brellix::admin
