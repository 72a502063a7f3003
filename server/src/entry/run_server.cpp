#include "entry/run_server.h"
#include "entry/server_run.h"


#include <nlohmann/json.hpp>


#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "admin/router_context.h"
#include "bootstrap/data_root.h"
#include "bootstrap/metric_retention.h"
#include "bootstrap/open_nap_service.h"
#include "features/server_admin/self_restart.h"
#include "entry/import_commands.h"
#include "background/upkeep_tasks.h"
#include "texts/language_pack.h"
#include "entry/restart.h"
#include "entry/timer_overrides.h"
#include "observability/stderr_tee.h"
#include "platform/system.h"
#include "links/store/linked_servers.h"
#include "listener/sockets.h"
#include "metrics/metric_worker.h"
#include "metrics/process_metrics.h"
#include "observability/diagnostic_log.h"
#include "observability/event_line.h"
#include "observability/operation_event.h"
#include "observability/operation_log.h"
#include "observability/version.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/settings_sections.h"
#include "persistence/maintenance.h"
#include "persistence/staged_restore.h"
#include "reachability/service_transport.h"
#include "reachability/update_check.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/admin_access.h"
#include "settings/store/snapshot_load.h"

namespace brellix::entry {

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

constexpr std::string_view kAdminRecovery =
    "Choose an unused loopback port or stop the process currently using this address.";

bool is_loopback_endpoint(const settings::SocketEndpoint& endpoint) {
  if (endpoint.address.family == settings::IpFamily::V4) return endpoint.address.bytes[0] == 127;
  auto loopback = settings::parse_ip_address("::1");
  return loopback && endpoint.address == *loopback;
}


void fail_start(ServerRun& run, int code) {
  run.code = code;
  run.failed = true;
}

// What a pending restore did; only an unrecoverable one stops the start.
void report_restore(ServerRun& run,
                    const std::expected<persistence::backup_restore::RestoreApplyResult<bool>, runtime::BlockingError>&
                        restored) {
  if (!restored) {
    write_stderr("BRELLIX_MAIN_RESTORE_UNRECOVERABLE error=" + std::string(runtime::describe(restored.error())) + "\n");
    fail_start(run, 1);
  } else if (!*restored) {
    const auto& error = restored->error();
    if (error.kind == persistence::backup_restore::RestoreApplyErrorKind::Unrecoverable) {
      write_stderr("BRELLIX_MAIN_RESTORE_UNRECOVERABLE error=" + error.message + "\n");
      fail_start(run, 1);
    } else if (error.storage) {
      // The restore stays staged; the database cannot be used until the
      // disk takes writes again, so the start is refused as on a full disk.
      fail_start(run, report_startup_failure(bootstrap::main_database_failure(run.main_path, *error.storage)));
    } else {
      write_stderr("BRELLIX_MAIN_RESTORE_DEGRADED error=" + error.message + "\n");
      // A copy refused before the swap stays staged and is examined again at
      // every start: say which file it is and how to be rid of it.
      const auto pending = persistence::backup_restore::pending_restore_path(run.options.data_root);
      std::error_code code;
      if (std::filesystem::is_regular_file(pending, code)) {
        write_stderr("BRELLIX_MAIN_RESTORE_PENDING file=" + pending.string() +
                     " recovery=it is refused at every start while main.sqlite is used as it is; stage another "
                     "restore to replace it, or move the file (with any -wal and -shm beside it) out of the state "
                     "folder to drop it\n");
      }
    }
  } else if (**restored) {
    write_stderr("BRELLIX_MAIN_RESTORE_APPLIED restart_generation=new\n");
  }
}

// 1. to 3. The data-root lock, a staged Tolvane import (only a swap that
// could not be undone stops the start), a pending restore and what backups
// cut off by a crash left in the backups folder, before any new generation
// is written.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> prepare_data_root(ServerRun& run) {
  auto lock_job = [root = run.options.data_root, clock = run.environment.lock_wait] {
    return bootstrap::acquire_data_root_lock(root, clock);
  };
  auto held = co_await runtime::run_blocking(run.pool, std::move(lock_job));
  if (!held) {
    fail_start(run, report_startup_failure(bootstrap::new_startup_error(
                        "acquire-data-root-lock", run.options.data_root,
                        "close the other Brellix process or correct data-root permissions",
                        runtime::describe(held.error()))));
  } else if (!*held) {
    fail_start(run, report_startup_failure(held->error()));
  } else {
    run.data_root.emplace(std::move(**held));
  }
  if (!run.failed) {
    auto staged_job = [root = run.options.data_root] {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      return apply_staged_import_at_start(root, now);
    };
    auto go_on = co_await runtime::run_blocking(run.pool, std::move(staged_job));
    if (!go_on.value_or(false)) fail_start(run, 1);
  }
  if (!run.failed) {
    auto restore_job = [root = run.options.data_root] {
      return persistence::backup_restore::apply_pending_restore(root);
    };
    auto restored = co_await runtime::run_blocking(run.pool, std::move(restore_job));
    report_restore(run, restored);
  }
  if (!run.failed) {
    auto sweep_job = [folder = run.options.data_root / "backups"] {
      return persistence::backup_restore::remove_generation_leftovers(folder);
    };
    auto swept = co_await runtime::run_blocking(run.pool, std::move(sweep_job));
    if (!swept) {
      write_stderr("BRELLIX_BACKUP_LEFTOVER_SWEEP_DEGRADED error=" + std::string(runtime::describe(swept.error())) + "\n");
    } else if (!*swept) {
      write_stderr("BRELLIX_BACKUP_LEFTOVER_SWEEP_DEGRADED error=" + swept->error().message() + "\n");
    }
  }
}

using AccessPolicies = std::pair<settings::StoredAdminAccessPolicy, settings::EffectiveAdminAccess>;

// The stored administration access policy and what it allows.
std::expected<AccessPolicies, bootstrap::StartupFailure> read_access_policies(const persistence::MainDatabase& db) {
  constexpr std::string_view kRecovery =
      "correct the administration settings in main.sqlite or clear them with reset-admin-password";
  auto stored = settings::read_admin_access_policy(db);
  if (!stored) {
    return std::unexpected(bootstrap::new_startup_error("load-admin-access-policy", db.path, kRecovery,
                                                        persistence::describe(stored.error())));
  }
  auto effective = settings::derive_admin_access_policy(db, *stored);
  if (!effective) {
    return std::unexpected(bootstrap::new_startup_error("derive-admin-access-policy", db.path, kRecovery,
                                                        persistence::describe(effective.error())));
  }
  return std::make_pair(*stored, *effective);
}

// 4. to 6. The database, the hot paths' connections and the administration
// access policy.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> open_database(ServerRun& run) {
  // A file that is damaged, empty or another program's is refused as it
  // is; a missing one is created only where no backup shows it existed.
  auto open_job = [path = run.main_path] {
    return bootstrap::open_main_database_at_start(path, persistence::CreateMissing::InFreshDataRoot);
  };
  auto opened = co_await runtime::run_blocking(run.pool, std::move(open_job));
  if (!opened || !*opened) {
    fail_start(run, report_startup_failure(
                        opened ? opened->error()
                               : bootstrap::new_startup_error("open-main-database", run.main_path, "retry the start",
                                                              runtime::describe(opened.error()))));
  } else {
    run.wal_missing = (*opened)->findings.wal_missing;
    if (run.wal_missing) observability::write_event_line("{}", bootstrap::wal_missing_line(run.main_path));
    run.database.emplace(std::move((*opened)->database));
    // The hot paths' verified connections. A pending restore was swapped
    // in above, before the first of them opens, so none can see the old file.
    run.hot_connections.emplace(persistence::attach_connection_pool(
        *run.database, std::max<std::size_t>(8, 2 * runtime::available_processors())));
    // One ready for each serving thread, opened and verified now rather
    // than by the first logins.
    auto ahead_job = [hot = run.hot_connections->pool(), count = runtime::available_processors(),
                      path = run.main_path]() -> std::expected<void, persistence::MainFileFailure> {
      auto opened = hot->open_ahead(count);
      if (!opened) return std::unexpected(persistence::classify_main_database_failure(path, opened.error()));
      return {};
    };
    auto ahead = co_await runtime::run_blocking(run.pool, std::move(ahead_job));
    if (!ahead || !*ahead) {
      fail_start(run, report_startup_failure(
                          ahead ? bootstrap::main_database_failure(run.main_path, ahead->error())
                                : bootstrap::new_startup_error("open-main-database", run.main_path, "retry the start",
                                                               runtime::describe(ahead.error()))));
    }
  }
  if (!run.failed) {
    auto policy_job = [db = *run.database] { return read_access_policies(db); };
    auto policy = co_await runtime::run_blocking(run.pool, std::move(policy_job));
    if (!policy || !*policy) {
      fail_start(run, report_startup_failure(
                          policy ? policy->error()
                                 : bootstrap::new_startup_error("load-admin-access-policy", run.main_path,
                                                                "retry the start", runtime::describe(policy.error()))));
    } else {
      run.stored_policy = (*policy)->first;
      run.access = (*policy)->second;
      if (run.access->fell_back) run.status_error = "admin_no_usable_administrator";
    }
  }
}

// 7. to 10. The administration address, its bind and the status line.
void bind_admin_listener(ServerRun& run) {
  settings::SocketEndpoint requested = run.options.admin_bind;
  if (!run.options.admin_bind_text && run.stored_policy->exposure != settings::AdminExposure::Loopback) {
    requested = settings::SocketEndpoint{settings::IpAddress::v4(0, 0, 0, 0), kDefaultAdminPort};
  }
  settings::SocketEndpoint chosen = requested;
  if (run.access->effective_exposure == settings::AdminExposure::Loopback && !is_loopback_endpoint(requested)) {
    chosen = settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), requested.port};
    if (!run.status_error) run.status_error = "admin_external_policy_rejected";
  }
  auto bound = listener::bind_listener_socket(run.executor, chosen);
  if (!bound) {
    chosen = settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), 0};
    if (!run.status_error) run.status_error = "admin_requested_bind_failed";
    bound = listener::bind_listener_socket(run.executor, chosen);
  }
  if (!bound) {
    fail_start(run, report_admin_startup_failure(AdminServerError{
                        AdminServerError::Kind::Bind, format_socket_address(chosen), std::string(kAdminRecovery),
                        std::error_code(bound.error().value(), std::system_category())}));
    return;
  }
  boost::system::error_code local_error;
  const auto local = bound->local_endpoint(local_error);
  if (local_error) {
    fail_start(run, report_admin_startup_failure(AdminServerError{
                        AdminServerError::Kind::Bind, format_socket_address(chosen), std::string(kAdminRecovery),
                        std::error_code(local_error.value(), std::system_category())}));
    return;
  }
  auto address = settings::parse_ip_address(local.address().to_string());
  run.admin_address = format_socket_address(settings::SocketEndpoint{address.value_or(chosen.address), local.port()});
  run.admin_acceptor.emplace(std::move(*bound));
  run.admin_bound = local;
  if (run.status_error) {
    nlohmann::json line;
    line["canonicalOrigin"] = "http://" + run.admin_address;
    line["errorId"] = *run.status_error;
    line["manualRetry"] = true;
    line["recoveryAddress"] = run.admin_address;
    line["requestedAddress"] = format_socket_address(requested);
    line["stage"] = "bind-admin";
    line["state"] = "degraded";
    write_stderr(line.dump() + "\n");
  }
}

// 12. The diagnostic log; its switch starts as the stored log-output
// settings leave it.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> start_diagnostic_log(ServerRun& run) {
  auto switch_job = [db = *run.database] { return persistence::load_diagnostic_log_switch(db); };
  auto stored_switch = co_await runtime::run_blocking(run.pool, std::move(switch_job));
  observability::start_diagnostic_log(run.options.data_root / "logs", stored_switch.value_or(0));
}

bootstrap::ServiceInputs service_inputs(ServerRun& run) {
  bootstrap::ServiceInputs inputs;
  inputs.executor = run.executor;
  inputs.workers = run.scheduler.workers();
  inputs.clock = &run.scheduler.clock();
  inputs.pool = &run.pool;
  inputs.scheduler = &run.scheduler;
  inputs.database = *run.database;
  inputs.data_root = run.options.data_root;
  inputs.processors = run.processors;
  inputs.first_run_server_name = run.environment.first_run_server_name;
  inputs.executor_override = run.environment.executor;
  inputs.restart = run.restart;
  // The reboot command's job: a checkpoint, then the host's reboot command.
  inputs.host_reboot = [db = *run.database, runner = reboot_runner_from_environment()] { (void)reboot_host(&db, runner); };
  // The linked-server store, its publisher starting from the link
  // settings' defaults; the link-settings start-up step (loading the row,
  // its degraded line) belongs to server-link supervision.
  inputs.linked_servers = std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{
      *run.database, links::make_link_settings_publisher(links::default_link_settings())});
  // The dynamic-DNS link's transport: HTTPS, or offline under BRELLIX_PELLAR_OFFLINE.
  inputs.pellar_link_handle = reachability::make_pellar_link_handle();
  inputs.admin_certificates = run.admin_certificate_state;
  inputs.first_pellar_update = run.timers.first_run_delay;
  inputs.link_request_quiet_time = run.timers.link_request_quiet_time;
  inputs.stats_push_longest = run.timers.stats_push_longest;
  return inputs;
}

// The missing write-ahead log, in the operation log that did not exist yet
// when its line was written.
void record_wal_missing(const bootstrap::OpenNapService& service) {
  observability::OperationEvent lost;
  lost.name = "system.database_wal_missing";
  lost.category = observability::OperationCategory::System;
  // File names only: the log keeps no paths.
  lost.with("walFile", "main.sqlite-wal").with("shmFile", "main.sqlite-shm");
  const auto& recorder = service.services().operation_log;
  if (!recorder ||
      observability::record_operation_event(recorder, lost) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=system.database_wal_missing");
  }
}

// 13. The OpenNap service, then the external address and the update check
// (HTTPS, or offline under BRELLIX_UPDATE_CHECK_OFFLINE), 30 s from now.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> start_service(ServerRun& run) {
  auto inputs = service_inputs(run);
  auto started = co_await bootstrap::start_open_nap_service(std::move(inputs));
  if (!started) {
    fail_start(run, report_startup_failure(bootstrap::new_startup_error(
                        "start-open-nap-runtime", run.options.data_root, "correct what the lines above report and retry",
                        bootstrap::describe(started.error()))));
  } else {
    run.service.emplace(std::move(*started));
    if (run.wal_missing) record_wal_missing(*run.service);
    bootstrap::start_reachability_tasks(*run.service, bootstrap::ReachabilityInputs{
                                                          *run.database, reachability::make_update_fetch(), {},
                                                          run.timers.first_run_delay});
  }
}

// 14. and 15. The configured protocol language pack, its watcher and the
// hourly backup, which end with the administration's stop signal and are
// joined in stop step 5.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> start_upkeep(ServerRun& run) {
  auto apply_pack = [root = run.options.data_root, name = run.service->settings().settings.protocol_language_name] {
    texts::apply_protocol_language(root, name);
  };
  (void)co_await runtime::run_blocking(run.pool, std::move(apply_pack));
  run.upkeep_tasks.emplace(run.executor);
  run.upkeep_tasks->spawn(background::watch_protocol_language(
      background::LanguageWatchInputs{&run.pool, run.options.data_root}, run.service->saved_settings(), run.admin_stop));
  run.upkeep_tasks->spawn(background::backup_checkpoint_task(
      background::BackupTaskInputs{&run.scheduler.clock(), &run.pool, *run.database, run.options.data_root,
                                   run.service->services().operation_log},
      run.admin_stop));
}

// The process sampler, whose stored minutes carry the key figures of that
// minute; the server runs on without it.
void start_process_metrics(ServerRun& run) {
  metrics::ProcessMetricsInputs sampler_inputs;
  sampler_inputs.executor = run.executor;
  sampler_inputs.clock = &run.scheduler.clock();
  sampler_inputs.pool = &run.pool;
  sampler_inputs.sampler = metrics::make_linux_process_sampler(run.options.data_root);
  run.realtime = new_realtime_kpi(*run.service, run.scheduler.clock());
  sampler_inputs.sink = [worker = *run.metric_worker, realtime = run.realtime](const metrics::MinuteProcessRecord& record) {
    metrics::MinuteProcessRecord with_kpis = record;
    with_kpis.kpis = realtime->minute_kpis();
    return metrics::record_minute_process_metrics(worker, with_kpis);
  };
  sampler_inputs.interval = run.timers.activity_minute;
  auto sampler = metrics::start_process_metrics(std::move(sampler_inputs));
  if (!sampler) {
    write_stderr("process metrics are unavailable: " + std::string(metrics::describe(sampler.error())) + "\n");
  } else {
    run.process_metrics.emplace(std::move(*sampler));
  }
}

// 16. The metric worker, its thread's end watched from the pool, and the
// process metrics.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> start_metrics(ServerRun& run) {
  auto start_job = [db = *run.database, processors = run.processors] {
    return metrics::start_metric_worker(db, static_cast<unsigned>(processors));
  };
  auto worker = co_await runtime::run_blocking(run.pool, std::move(start_job));
  if (!worker || !*worker) {
    fail_start(run, report_startup_failure(bootstrap::new_startup_error(
                        "start-metric-worker", run.main_path, "correct what the lines above report and retry",
                        worker ? metrics::describe(worker->error()) : runtime::describe(worker.error()))));
    (void)co_await bootstrap::stop_open_nap_service(*run.service);
  } else {
    run.metric_worker.emplace(**worker);
    // The retention comes from the stored settings; when they cannot be
    // read the worker keeps its defaults. A save then moves the channel
    // log retention through the control's link.
    auto settings_job = [worker = *run.metric_worker, db = *run.database, log_dir = run.options.data_root / "logs"] {
      metrics::MetricWorkerSettings chosen;
      chosen.log_dir = log_dir;
      if (auto loaded = settings::load_settings_snapshot(db)) {
        chosen = bootstrap::metric_worker_settings(loaded->settings, log_dir);
      }
      (void)worker.update_settings(chosen);
      return chosen;
    };
    auto handed = co_await runtime::run_blocking(run.pool, std::move(settings_job));
    if (auto control = run.service->services().settings_control; control && handed) {
      bootstrap::link_channel_log_retention(*control, *run.metric_worker, *handed, run.pool);
    }
    auto [end_sender, end_receiver] = runtime::make_oneshot<std::expected<void, metrics::MetricError>>();
    run.metric_end.emplace(std::move(end_receiver));
    (void)run.pool.submit([worker = *run.metric_worker, sender = std::move(end_sender)]() mutable {
      (void)sender.send(worker.join());
    });
    start_process_metrics(run);
  }
}

// The wait: the first of the administration task's end, the metric worker's
// end and a stop request. A change back to false is not a stop; a watch
// whose senders are gone is.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<Wake> wait_for_stop(ServerRun& run) {
  auto shutdown_watch = run.shutdown.subscribe();
  Wake wake;
  bool waiting = !shutdown_watch.borrow_and_update();
  while (waiting) {
    auto admin_branch = runtime::branch(run.admin_end->source(), [](std::expected<AdminEnd, runtime::OneshotError> end)
                                                                     -> std::optional<Wake> {
      Wake woke{WakeReason::AdminEnded, {}, {}};
      woke.admin = end ? std::move(*end) : AdminEnd(std::unexpect, "administration task was dropped");
      return woke;
    });
    auto metric_branch = runtime::branch(
        run.metric_end->source(),
        [](std::expected<std::expected<void, metrics::MetricError>, runtime::OneshotError> end) -> std::optional<Wake> {
          Wake woke{WakeReason::MetricsEnded, {}, {}};
          woke.metrics = end ? *end : std::expected<void, metrics::MetricError>(std::unexpect,
                                                                                metrics::MetricError{});
          return woke;
        });
    auto stop_branch = runtime::branch(shutdown_watch.changed_source(),
                                       [](std::expected<void, runtime::WatchError>) -> std::optional<Wake> {
                                         return Wake{WakeReason::StopRequested, {}, {}};
                                       });
    auto wait = runtime::select(std::move(admin_branch), std::move(metric_branch), std::move(stop_branch));
    wake = co_await std::move(wait);
    waiting = wake.reason == WakeReason::StopRequested && !shutdown_watch.borrow() &&
              shutdown_watch.has_changed().has_value();
  }
  co_return wake;
}

// What the stop sequence leaves for the exit code.
struct StopOutcome {
  std::optional<std::string> share_failure;
  std::optional<std::expected<void, metrics::MetricError>> metric_result;
  std::optional<AdminEnd> admin_result;
};

// The administration task's end, once its stop signal is sent.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<AdminEnd> end_admin_service(ServerRun& run) {
  run.admin_stop_sender.send(true);
  auto ended = co_await run.admin_end->receive();
  co_return ended ? std::move(*ended) : AdminEnd(std::unexpect, "administration task was dropped");
}

// The metric worker's result: a failed stop, or what its thread answered.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<std::expected<void, metrics::MetricError>> end_metric_worker(ServerRun& run) {
  auto stop_job = [worker = *run.metric_worker] { return metrics::stop_metric_worker(worker); };
  auto stopped = co_await runtime::run_blocking(run.pool, std::move(stop_job));
  auto joined = co_await run.metric_end->receive();
  std::expected<void, metrics::MetricError> result;
  if (stopped && !*stopped) {
    result = *stopped;
  } else if (joined) {
    result = *joined;
  }
  co_return result;
}

// The machine's host name, for the interface's status document.
std::expected<std::string, std::string> host_name_text() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return std::unexpected(std::string("server hostname is unavailable"));
  }
  return std::string(name);
}

// 20. The administration bootstrap: the host name and time zone the web
// interface shows. Without them the start ends here, with 1, once the parts
// already running (the upkeep tasks, the OpenNap service, the process
// metrics and the metric worker) have stopped in the stop sequence's order.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> build_admin_bootstrap(ServerRun& run) {
  auto context = admin::new_admin_router_context(host_name_text, [] {
    return std::expected<std::string, std::string>(admin::linux_time_zone());
  });
  if (context) {
    run.admin_bootstrap.emplace(std::move(*context));
    co_return;
  }
  write_stderr("failed to initialize administration bootstrap: " + context.error() + "\n");
  fail_start(run, 1);
  run.admin_stop_sender.send(true);
  bootstrap::signal_open_nap_shutdown(*run.service);
  if (run.upkeep_tasks) (void)co_await run.upkeep_tasks->join();
  (void)co_await bootstrap::stop_open_nap_service(*run.service);
  if (run.process_metrics) co_await metrics::stop_process_metrics(*run.process_metrics);
  (void)co_await end_metric_worker(run);
}

// The stop sequence, in order.
// kept alive by: run_server, whose frame holds the run and the wake and awaits each step
runtime::Awaitable<StopOutcome> stop_in_order(ServerRun& run, const Wake& wake) {
  // 1. and 2. The administration service drains; the OpenNap service is told.
  run.admin_stop_sender.send(true);
  bootstrap::signal_open_nap_shutdown(*run.service);
  // 3. The notification-area icon.
  auto stop_tray = [&tray_handle = run.tray_handle] { tray_handle.stop(); };
  (void)co_await runtime::run_blocking(run.pool, std::move(stop_tray));
  // 4. UPnP: its mappings are removed before the task ends.
  if (run.upnp_tasks) (void)co_await run.upnp_tasks->join();
  // 5. The activity tick (cancelled with its set); the backup task and the
  // language watcher end between two rounds of their work and are awaited.
  run.ticks.reset();
  if (run.upkeep_tasks) (void)co_await run.upkeep_tasks->join();
  StopOutcome outcome;
  // 6. The OpenNap service.
  outcome.share_failure = co_await bootstrap::stop_open_nap_service(*run.service);
  // 7. The process metrics.
  if (run.process_metrics) co_await metrics::stop_process_metrics(*run.process_metrics);
  // 8. The metric worker and the administration task, by wake reason.
  outcome.admin_result = wake.admin;
  if (wake.reason == WakeReason::MetricsEnded) {
    outcome.metric_result = wake.metrics;
    outcome.admin_result = co_await end_admin_service(run);
  } else {
    if (wake.reason == WakeReason::StopRequested) outcome.admin_result = co_await end_admin_service(run);
    outcome.metric_result = co_await end_metric_worker(run);
  }
  // 9. The termination watcher.
  run.system_signals.reset();
  // 10. The final checkpoint.
  auto checkpoint_job = [db = *run.database, stage = run.restart->requested() ? "restart" : "exit"] {
    persistence::checkpoint_main_database(db, stage);
  };
  (void)co_await runtime::run_blocking(run.pool, std::move(checkpoint_job));
  co_return outcome;
}

// The exit code, in this order.
int exit_code(const Wake& wake, const StopOutcome& outcome) {
  if (outcome.share_failure) return 1;
  if (wake.reason == WakeReason::MetricsEnded) {
    if (wake.metrics && *wake.metrics) {
      write_stderr("metric worker stopped before application shutdown\n");
    } else {
      write_stderr("metric worker failed: " + std::string(metrics::describe(wake.metrics->error())) + "\n");
    }
    return 1;
  }
  const auto& metric_result = outcome.metric_result;
  if (metric_result && !*metric_result) {
    write_stderr("metric worker shutdown failed: " + std::string(metrics::describe(metric_result->error())) + "\n");
    return 1;
  }
  const auto& admin_result = outcome.admin_result;
  if (admin_result && !*admin_result) {
    write_stderr("administration task failed: " + admin_result->error() + "\n");
    return 1;
  }
  if (admin_result && !**admin_result) return report_admin_startup_failure((*admin_result)->error());
  return 0;
}

// A restart: the lock goes first, then the new copy starts or an outside
// launcher is told through the exit code.
void restart_if_requested(ServerRun& run) {
  if (!run.restart->requested()) return;
  run.data_root.reset();
  features::CopyStarter start_copy = run.environment.start_copy;
  if (!start_copy) {
    start_copy = [](const std::vector<std::string>& argv) {
      return platform::spawn_child(argv, observability::console_stderr_for_child());
    };
  }
  auto prepared = features::prepare_self_restart(restart_arguments(run.options), start_copy);
  if (prepared) {
    // 0 (a copy started) keeps the code of the stop itself.
    if (*prepared != 0) run.code = *prepared;
  } else {
    write_stderr("BRELLIX_SELF_RESTART_DEGRADED spawn-failed error=" + prepared.error() + "\n");
    run.code = 1;
  }
}

// The watch through which a changed administration binding reaches the
// administration task, starting from the address bound at start.
void open_admin_rebind_watch(ServerRun& run) {
  auto [sender, receiver] = runtime::make_watch(run.admin_bound);
  run.admin_rebind_sender.emplace(std::move(sender));
  run.admin_rebind_receiver.emplace(std::move(receiver));
}

// The wallop counters that the administration's status reads: the service's,
// or counters of its own when no service started.
void take_wallop_counters(ServerRun& run) {
  run.wallop_counters =
      run.service ? run.service->wallop_counters() : std::make_shared<observability::WallopDispatchCounters>();
}

}  // namespace

runtime::Awaitable<int> run_server(ServeOptions options, RunServerEnvironment environment) {
  ServerRun run(std::move(options), std::move(environment));
  co_await prepare_data_root(run);
  if (!run.failed) co_await open_database(run);
  if (!run.failed) bind_admin_listener(run);
  if (!run.failed) co_await start_diagnostic_log(run);
  if (!run.failed && !run.timers.line.empty()) write_stderr(run.timers.line + "\n");
  if (!run.failed) co_await start_service(run);
  if (!run.failed) co_await start_upkeep(run);
  open_admin_rebind_watch(run);
  if (!run.failed) write_stderr(observability::format_version_banner() + "\n");
  if (!run.failed) co_await start_metrics(run);
  take_wallop_counters(run);
  if (!run.failed) co_await build_admin_bootstrap(run);
  if (!run.failed) co_await serve(run);
  if (!run.failed) {
    const auto wake = co_await wait_for_stop(run);
    const auto outcome = co_await stop_in_order(run, wake);
    run.code = exit_code(wake, outcome);
    restart_if_requested(run);
  }
  co_return run.code;
}

}  // namespace brellix::entry
