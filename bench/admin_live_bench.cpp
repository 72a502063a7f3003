// The live half of the administration service: operation-log followers
// and events WebSockets under a steady event load, console frames turned into channel events,
// one realtime KPI sample, a console browse of 25,000 files, and the round
// trip of console speech through a running service.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/access/auth.h"
#include "admin/console/console_channel.h"
#include "admin/serving/events_socket.h"
#include "admin/logs/operation_log_stream.h"
#include "admin/statistics/realtime.h"
#include "bootstrap/open_nap_service.h"
#include "channels/channel_operations.h"
#include "console_channel_view/console_session_cell.h"
#include "server/bootstrap/service_fixture.h"
#include "console_channel_view/console_channel_view.h"
#include "observability/operation_log.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "server/admin/websocket_browser.h"

#include "admin_served.h"
#include "testkit/manual_clock.h"

namespace brellix {
namespace {

using namespace std::chrono_literals;

std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes{static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(type & 0xFF), static_cast<char>(type >> 8)};
  return bytes + std::string(payload);
}

// An operation log in a temporary folder whose queues hold a whole run.
struct LoadedLog {
  std::filesystem::path root;
  std::shared_ptr<observability::OperationLog> log;

  explicit LoadedLog(std::string_view name)
      : root(std::filesystem::temp_directory_path() /
             ("brellix-bench-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    observability::OperationLogConfig config;
    config.logs_dir = root / "logs";
    config.run_dir = root / "run";
    config.store_queue_capacity = 1u << 20;
    config.file_queue_capacity = 1u << 20;
    log = *observability::OperationLog::start(config);
  }
  ~LoadedLog() {
    log->shutdown(5s);
    std::filesystem::remove_all(root);
  }

  // 5,000 events a second for one second, recorded in bursts of 50 every
  // 10 ms, then 100 ms for the readers to catch up.
  void record_one_second() {
    observability::OperationEvent event{"admin.test", observability::OperationCategory::Admin, std::nullopt, {}};
    event.with("detail", std::string("load"));
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 100; ++tick) {
      for (int i = 0; i < 50; ++i) (void)log->record(event);
      std::this_thread::sleep_until(start + (tick + 1) * 10ms);
    }
    std::this_thread::sleep_for(100ms);
  }
};

// 100 followers read what 5,000 events a second bring for one second; each
// follower's reader takes its items as they come (four reader threads,
// polling). Reports the entries delivered per second and the fresh
// snapshots that lag caused.
void BM_OperationLogFollowersUnderLoad(benchmark::State& state) {
  LoadedLog loaded("follow");
  runtime::Scheduler scheduler;
  const int followers = static_cast<int>(state.range(0));
  std::uint64_t delivered = 0;
  std::uint64_t snapshots = 0;
  for (auto _ : state) {
    std::vector<admin::OperationLogFollower> running;
    for (int i = 0; i < followers; ++i) {
      running.push_back(admin::spawn_operation_log_follower(
          {loaded.log, &scheduler.blocking_pool(), &scheduler.clock(), scheduler.executor()}, std::nullopt, {}));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> fresh{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&, r] {
        while (!stop.load()) {
          bool idle = true;
          for (int i = r; i < followers; i += 4) {
            while (auto item = running[static_cast<std::size_t>(i)].items.try_receive()) {
              idle = false;
              if (item->kind == admin::OperationLogItem::Kind::Entry) entries.fetch_add(1);
              if (item->kind == admin::OperationLogItem::Kind::Snapshot) fresh.fetch_add(1);
            }
          }
          if (idle) std::this_thread::sleep_for(200us);
        }
      });
    }
    loaded.record_one_second();
    stop = true;
    for (auto& reader : readers) reader.join();
    delivered += entries.load();
    snapshots += fresh.load() - static_cast<std::uint64_t>(followers);  // less each follower's first
  }
  state.counters["delivered_per_s"] =
      benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(state.iterations()));
  state.counters["lag_snapshots"] =
      benchmark::Counter(static_cast<double>(snapshots) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OperationLogFollowersUnderLoad)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 browsers of a logged-in administrator on the events WebSocket, served
// through the full router, subscribed to the log while 5,000 events a second
// come for one second; one thread per browser. Reports the log messages
// delivered per second over all sockets and the fresh snapshots that lag
// caused.
void BM_EventsSocketsUnderLoad(benchmark::State& state) {
  LoadedLog loaded("sockets");
  auto [shutdown, shutdown_receiver] = runtime::make_watch(false);
  bench::AdminUnderTest server(true, nullptr, {}, [&](bench::AdminUnderTest& admin) {
    admin::EventsSocketState events;
    events.log = loaded.log;
    events.settings = admin.database;
    events.shutdown = shutdown_receiver;
    events.blocking = &admin.scheduler->blocking_pool();
    events.clock = &admin.scheduler->clock();
    admin::http::Router routes;
    admin::register_events_socket_route(routes, std::move(events));
    return routes;
  });
  const auto session = bench::log_in(server.port);
  const int sockets = static_cast<int>(state.range(0));
  std::uint64_t delivered = 0;
  std::uint64_t snapshots = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int> subscribed{0};
    std::atomic<std::uint64_t> entries{0};
    std::atomic<std::uint64_t> fresh{0};
    std::vector<std::thread> browsers;
    // The browsers connect one after the other: a burst of logged-in
    // requests beyond the four credential lookup slots is answered 503.
    std::mutex connecting;
    for (int b = 0; b < sockets; ++b) {
      browsers.emplace_back([&] {
        std::unique_lock turn(connecting);
        admin::testing::Browser browser(server.port, session.cookie);
        turn.unlock();
        if (!browser.open()) {
          failed = true;
          ++subscribed;
          return;
        }
        browser.send(R"({"subscribe":["log"]})");
        bool first = true;
        while (!stop.load()) {
          auto message = browser.next(20ms);
          if (!message) continue;
          if (message->starts_with(R"({"type":"log_snapshot")")) {
            if (first) ++subscribed;
            else fresh.fetch_add(1);
            first = false;
          } else if (message->starts_with(R"({"type":"log")")) {
            entries.fetch_add(1);
          }
        }
      });
    }
    while (subscribed.load() < sockets) std::this_thread::sleep_for(1ms);
    loaded.record_one_second();
    stop = true;
    for (auto& browser : browsers) browser.join();
    delivered += entries.load();
    snapshots += fresh.load();
  }
  shutdown.send(true);
  if (failed) state.SkipWithError("a socket did not open");
  state.counters["delivered_per_s"] =
      benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(state.iterations()));
  state.counters["lag_snapshots"] =
      benchmark::Counter(static_cast<double>(snapshots) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EventsSocketsUnderLoad)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConsoleFramePublished(benchmark::State& state) {
  auto view = console_channel_view::new_console_channel_view();
  auto subscriber = view->subscribe();
  const std::string bytes = frame(403, "#lobby alice a line of ordinary channel text");
  for (auto _ : state) {
    console_channel_view::publish_console_frame(*view, bytes, protocol::Encoding::Utf8);
    benchmark::DoNotOptimize(subscriber.try_take());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleFramePublished);

void BM_RealtimeKpiSample(benchmark::State& state) {
  brellix::testing::ManualClock clock;
  admin::RealtimeKpiInputs inputs;
  inputs.clock = &clock;
  inputs.activity = std::make_shared<observability::ActivityCounters>();
  inputs.hardware = metrics::HardwareInfo{"Cpu", 2400, 8u << 30, 8};
  admin::RealtimeKpiService service(inputs);
  admin::RealtimeSnapshot snapshot;
  snapshot.epoch = service.epoch();
  snapshot.share.online_users_by_level = std::array<std::uint64_t, 6>{10, 200, 30, 4, 2, 1};
  snapshot.process.cpu = {metrics::CpuState::Fresh, 12.5, {}};
  snapshot.process.resident_memory_bytes = 300u << 20;
  for (auto _ : state) {
    ++snapshot.sequence;
    snapshot.sampled_at_utc = admin::rfc3339_utc(1'700'000'000 + static_cast<std::int64_t>(snapshot.sequence) * 2);
    snapshot.counters = service.counters(snapshot.share);
    service.publish(snapshot);
    clock.advance(2s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealtimeKpiSample);

// A browse whose 25,000 result frames are already waiting in the stream.
class ReadyBrowse final : public session_command::CommandExecutor {
 public:
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(
      session_command::SessionCommand) override {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(25'001);
    for (int i = 0; i < 25'000; ++i) {
      (void)sender.try_send(protocol::SharedBytes::copy_of(
          frame(212, "alice \"C:\\share\\file" + std::to_string(i) + ".mp3\" 0123 4000000 128 44100 240")));
    }
    (void)sender.try_send(protocol::SharedBytes::copy_of(frame(213, "alice")));
    co_return session_command::ShareReply{std::move(receiver)};
  }
};

void BM_ConsoleBrowse25000Files(benchmark::State& state) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{1, {}});
  auto registry = registry::SessionRegistry::create();
  auto cell = std::make_shared<console_channel_view::ConsoleSessionCell>(console_channel_view::new_console_channel_view());
  cell->change([&](std::unique_ptr<registry::ConsoleSession>& session) {
    session = std::move(*registry::start_console_session(registry, "Operator", 0, protocol::Encoding::Utf8, cell->view(),
                                                         scheduler.executor()));
  });
  auto router = std::make_shared<admin::http::Router>(admin::console_channel_routes(admin::ConsoleChannelState{
      std::make_shared<ReadyBrowse>(), cell, channels::new_channel_context(2048, settings::ProtocolLocale::En), registry,
      &scheduler.clock()}));
  std::size_t bytes = 0;
  for (auto _ : state) {
    admin::http::Request request;
    request.method = "POST";
    request.target = "/api/v1/console/browse";
    request.headers.add("Content-Type", "application/json");
    request.body = R"({"target":"alice"})";
    request.extensions.insert(admin::AuthenticatedAdmin{});
    auto answer = scheduler.block_on(router->dispatch(std::move(request)));
    bytes = answer ? answer->body.size() : 0;
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  cell->take().reset();
}
BENCHMARK(BM_ConsoleBrowse25000Files)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The operator speaks in a channel through the console route of a running
// OpenNap service; the time until the console's own line comes back as a
// channel event on the view (what the console stream sends).
void BM_ConsoleSpeechRoundTrip(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("brellix-bench-console-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "tmp");
  auto database = testing::prepare_listener_database(root, testing::free_loopback_port());
  runtime::Scheduler scheduler;
  bootstrap::ServiceInputs inputs;
  inputs.executor = scheduler.executor();
  inputs.clock = &scheduler.clock();
  inputs.pool = &scheduler.blocking_pool();
  inputs.database = database;
  inputs.data_root = root;
  inputs.processors = 2;
  inputs.temp_directory = root / "tmp";
  auto started = scheduler.block_on(bootstrap::start_open_nap_service(inputs));
  if (!started || !*started) {
    state.SkipWithError("the service did not start");
    return;
  }
  auto service = std::move(**started);
  auto parts = service.services();
  auto router = std::make_shared<admin::http::Router>(admin::console_channel_routes(admin::ConsoleChannelState{
      parts.console_executor, parts.console, parts.channels->channel, parts.registry, &scheduler.clock()}));
  auto post = [&](std::string path, std::string body) {
    admin::http::Request request;
    request.method = "POST";
    request.target = std::move(path);
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    request.extensions.insert(admin::AuthenticatedAdmin{});
    auto answer = scheduler.block_on(router->dispatch(std::move(request)));
    return answer ? answer->status : 0u;
  };
  if (post("/api/v1/console/channel/join", R"({"channel":"#bench"})") != 200) {
    state.SkipWithError("the console could not join");
  } else {
    auto events = parts.console->subscribe();
    for (auto _ : state) {
      if (post("/api/v1/console/channel/speak", R"({"channel":"#bench","text":"round trip"})") != 200) {
        state.SkipWithError("speech refused");
        break;
      }
      bool heard = false;
      while (!heard) {
        auto next = runtime::blocking_wait_for(events.source());
        if (auto* event = std::get_if<console_channel_view::ConsoleChannelEvent>(&next)) {
          heard = event->kind == console_channel_view::ConsoleChannelEventKind::Public;
        } else if (std::holds_alternative<runtime::BroadcastClosed>(next)) {
          break;
        }
      }
    }
  }
  (void)scheduler.block_on(bootstrap::stop_open_nap_service(service));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConsoleSpeechRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellix
