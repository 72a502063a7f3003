// The state of one run of the server and its start-up steps, shared by the
// two halves of run_server: the start-up and stop steps (run_server.cpp) and
// the administration side (admin_start.cpp). Internal to entry; used on the
// scheduler's task that runs run_server, never shared across threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "admin/access/access.h"
#include "admin/router_context.h"
#include "admin/statistics/realtime.h"
#include "admin/serving/service.h"
#include "admin/settings/settings_admin_access.h"
#include "bootstrap/data_root.h"
#include "bootstrap/open_nap_service.h"
#include "features/administration/admin_certificates.h"
#include "entry/run_server.h"
#include "entry/timer_overrides.h"
#include "listener/sockets.h"
#include "metrics/metric_worker.h"
#include "metrics/process_metrics.h"
#include "open_nap_tls/resolver.h"
#include "persistence/accounts/hot_connections.h"
#include "platform/heap.h"
#include "runtime/oneshot.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/admin_access.h"
#include "tray/tray.h"
#include "upnp/network.h"

namespace brellix::entry {

using AdminResult = std::expected<void, AdminServerError>;
// The administration task's end: its result, or the text of an abnormal end.
using AdminEnd = std::expected<AdminResult, std::string>;

enum class WakeReason : std::uint8_t { AdminEnded, MetricsEnded, StopRequested };

struct Wake {
  WakeReason reason = WakeReason::StopRequested;
  std::optional<AdminEnd> admin;
  std::optional<std::expected<void, metrics::MetricError>> metrics;
};

// What one run of the server holds from start-up to its exit code, in the
// order it is made: members go in the reverse order, the data-root lock
// last. It lives in run_server's frame, which awaits each step in turn; no
// step keeps it past its own end but through the tasks that stop before it.
struct ServerRun {
  ServerRun(ServeOptions options_in, RunServerEnvironment environment_in)
      : ServerRun(std::move(options_in), std::move(environment_in), runtime::make_watch(false)) {}
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;

  ServeOptions options;
  RunServerEnvironment environment;
  runtime::Scheduler& scheduler;
  runtime::BlockingPool& pool;
  const boost::asio::any_io_executor executor;
  int code = 0;
  bool failed = false;

  std::optional<bootstrap::HeldDataRoot> data_root;
  const std::filesystem::path main_path;
  std::optional<persistence::MainDatabase> database;
  std::optional<persistence::AttachedPool> hot_connections;  // attached until the run ends
  std::optional<settings::EffectiveAdminAccess> access;
  std::optional<std::string> status_error;
  bool wal_missing = false;  // main.sqlite-shm was found without its -wal
  std::optional<settings::StoredAdminAccessPolicy> stored_policy;
  std::optional<listener::Acceptor> admin_acceptor;
  std::string admin_address;
  admin::Endpoint admin_bound;
  const std::size_t processors;
  // The stop request, which a restart raises as well.
  runtime::ShutdownSignal shutdown;
  std::shared_ptr<platform::RestartRequest> restart;
  // The test knob that shortens the timers a test over this program would
  // otherwise wait out; a normal run has none and prints nothing.
  const TimerOverrides timers;
  std::optional<bootstrap::OpenNapService> service;
  // The issued administration certificates as the client listener serves them.
  std::shared_ptr<open_nap_tls::AdminCertificateState> admin_certificate_state;
  runtime::WatchSender<bool> admin_stop_sender;
  runtime::WatchReceiver<bool> admin_stop;
  std::optional<runtime::TaskSet> upkeep_tasks;
  // The requested administration address; a change of the access settings
  // publishes a new one through apply_admin_access_change.
  std::optional<runtime::WatchSender<admin::Endpoint>> admin_rebind_sender;
  std::optional<runtime::WatchReceiver<admin::Endpoint>> admin_rebind_receiver;
  std::shared_ptr<features::AdminCertificateStore> admin_https;
  std::shared_ptr<admin::AdminRemoteRefusalReport> admin_refusals;
  std::optional<metrics::MetricWorkerHandle> metric_worker;
  std::optional<runtime::OneshotReceiver<std::expected<void, metrics::MetricError>>> metric_end;
  std::optional<metrics::ProcessMetricsHandle> process_metrics;
  std::shared_ptr<admin::RealtimeKpiService> realtime;
  // The administration bootstrap: the host name and time zone the web
  // interface shows; built before the routes, which take it.
  std::optional<admin::AdminRouterContext> admin_bootstrap;
  const std::shared_ptr<std::atomic<bool>> admin_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<observability::WallopDispatchCounters> wallop_counters;
  std::optional<runtime::TaskSet> ticks;
  std::optional<runtime::TaskSet> upnp_tasks;
  // From the end of start-up to the end of the run.
  std::optional<platform::HeapTrimmer> heap_trimmer;
  const std::shared_ptr<const upnp::NetworkTransport> upnp_transport =
      std::make_shared<const upnp::NetworkTransport>();
  std::optional<runtime::OneshotReceiver<AdminEnd>> admin_end;
  std::unique_ptr<runtime::SystemControlSignals> system_signals;
  tray::TrayHandle tray_handle;

 private:
  ServerRun(ServeOptions options_in, RunServerEnvironment environment_in,
            std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop)
      : options(std::move(options_in)),
        environment(std::move(environment_in)),
        scheduler(*environment.scheduler),
        pool(scheduler.blocking_pool()),
        executor(scheduler.executor()),
        main_path(options.data_root / "main.sqlite"),
        processors(runtime::available_processors()),
        restart(std::make_shared<platform::RestartRequest>([signal = shutdown]() mutable { signal.raise(); })),
        timers(timer_overrides_from_environment()),
        admin_certificate_state(std::make_shared<open_nap_tls::AdminCertificateState>()),
        admin_stop_sender(std::move(stop.first)),
        admin_stop(std::move(stop.second)) {}
};

void write_stderr(std::string_view text);

// The realtime KPI service over the service's live figures.
std::shared_ptr<admin::RealtimeKpiService> new_realtime_kpi(const bootstrap::OpenNapService& service,
                                                            runtime::Clock& clock);

// 17. to 27. The administration routes, the icon, the ticks, the realtime
// KPI task, the termination signals, the administration service, UPnP and
// the browser page; then the settle after start-up.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> serve(ServerRun& run);

}  // namespace brellix::entry
