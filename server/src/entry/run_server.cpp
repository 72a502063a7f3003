#include "entry/run_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bootstrap/pellar_wiring.h"
#include "bootstrap/data_root.h"
#include "bootstrap/desktop_autostart.h"
#include "bootstrap/metric_retention.h"
#include "bootstrap/command_wiring.h"
#include "bootstrap/link_wiring.h"
#include "bootstrap/network_totals.h"
#include "bootstrap/open_nap_service.h"
#include "admin/access/access.h"
#include "platform/heap.h"
#include "links/link_figures.h"
#include "admin_https/check_task.h"
#include "open_nap_tls/resolver.h"
#include "support/time_text.h"
#include "admin/access/auth.h"
#include "admin/console/console_channel.h"
#include "admin/serving/events_socket.h"
#include "admin/links/guild_peers.h"
#include "guild/guild_service.h"
#include "admin/import/tolvane_import.h"
#include "admin/management/api_routes.h"
#include "admin/management/management_routes.h"
#include "admin/statistics/realtime.h"
#include "channels/channel_operations.h"
#include "channels/channel_policy.h"
#include "channels/channel_policy_settings.h"
#include "console_channel_view/console_session_cell.h"
#include "admin/reachability/reachability_routes.h"
#include "admin/routes.h"
#include "admin/serving/service.h"
#include "admin/settings/settings_admin_access.h"
#include "admin/settings/settings_console.h"
#include "admin/settings/settings_families.h"
#include "admin/settings/settings_pages.h"
#include "admin/settings/settings_smtp.h"
#include "admin/settings/startup_registration.h"
#include "effects/admin_certificates.h"
#include "effects/level_names.h"
#include "effects/self_restart.h"
#include "persistence/backup_routes.h"
#include "entry/import_commands.h"
#include "background/upkeep_tasks.h"
#include "texts/language_pack.h"
#include "entry/restart.h"
#include "entry/timer_overrides.h"
#include "handlers/motd_commands.h"
#include "observability/stderr_tee.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "links/store/linked_servers.h"
#include "listener/sockets.h"
#include "listener/status.h"
#include "metrics/metric_worker.h"
#include "metrics/process_metrics.h"
#include "observability/activity.h"
#include "observability/diagnostic_log.h"
#include "observability/event_line.h"
#include "observability/operation_event.h"
#include "observability/operation_log.h"
#include "observability/version.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/settings_sections.h"
#include "persistence/maintenance.h"
#include "persistence/migrations.h"
#include "persistence/staged_restore.h"
#include "reachability/service_transport.h"
#include "reachability/update_check.h"
#include "runtime/oneshot.h"
#include "runtime/select.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/admin_access.h"
#include "settings/store/snapshot_load.h"
#include "texts/ui_locale.h"
#include "tray/tray.h"
#include "upnp/network.h"
#include "upnp/supervisor.h"

namespace brellix::entry {
namespace {

namespace asio = boost::asio;

// While serving, the heap's free pages go back to the system within a
// second of the server falling quiet (below a quarter of one processor):
// a burst's memory does not stay resident, and a busy server, which reuses
// what it frees, is left alone.
constexpr std::chrono::milliseconds kHeapTrimInterval{1000};
constexpr double kHeapTrimQuietShare = 0.25;

// The machine's host name, for the interface's status document.
std::expected<std::string, std::string> host_name_text() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return std::unexpected(std::string("server hostname is unavailable"));
  }
  return std::string(name);
}

constexpr std::string_view kAdminRecovery =
    "Choose an unused loopback port or stop the process currently using this address.";

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool is_loopback_endpoint(const settings::SocketEndpoint& endpoint) {
  if (endpoint.address.family == settings::IpFamily::V4) return endpoint.address.bytes[0] == 127;
  auto loopback = settings::parse_ip_address("::1");
  return loopback && endpoint.address == *loopback;
}

using AdminResult = std::expected<void, AdminServerError>;
// The administration task's end: its result, or the text of an abnormal end.
using AdminEnd = std::expected<AdminResult, std::string>;

enum class WakeReason : std::uint8_t { AdminEnded, MetricsEnded, StopRequested };

struct Wake {
  WakeReason reason = WakeReason::StopRequested;
  std::optional<AdminEnd> admin;
  std::optional<std::expected<void, metrics::MetricError>> metrics;
};

std::string wallop_status_json(const observability::WallopDispatchCounters& counters) {
  const auto failed = counters.wallop_registry_snapshot_failed.load();
  const auto full = counters.wallop_dispatch_full.load();
  const auto closed = counters.wallop_dispatch_closed.load();
  nlohmann::ordered_json document;
  document["wallop_registry_snapshot_failed"] = failed;
  document["wallop_dispatch_degraded"] = failed > 0 || full > 0 || closed > 0;
  document["wallop_dispatch_attempted"] = counters.wallop_dispatch_attempted.load();
  document["wallop_dispatch_enqueued"] = counters.wallop_dispatch_enqueued.load();
  document["wallop_dispatch_stale"] = counters.wallop_dispatch_stale.load();
  document["wallop_dispatch_full"] = full;
  document["wallop_dispatch_closed"] = closed;
  return document.dump();
}

// The address as a browser reaches it: an unspecified address is its
// family's loopback address.
std::string admin_url_address(const std::string& address) {
  if (address.starts_with("0.0.0.0:")) return "127.0.0.1:" + address.substr(8);
  if (address.starts_with("[::]:")) return "[::1]:" + address.substr(5);
  return address;
}

// The committed shares' files and bytes, as the statistics commands count them.
runtime::Awaitable<std::optional<admin::CommittedTotals>> read_committed_totals(
    std::shared_ptr<handlers::ServerStatisticsSources> sources) {
  auto read = sources->read_local_share_totals();
  const auto totals = co_await std::move(read);
  std::optional<admin::CommittedTotals> committed;
  if (totals) committed = admin::CommittedTotals{totals->files, totals->bytes};
  co_return committed;
}

// The realtime KPI service over the service's live figures: online users by
// level from the session registry, the level names and the user capacity
// from the live settings, the committed files and bytes from the share
// store, the network byte totals from the activity counters, the linked
// network from what the linked servers report.
std::shared_ptr<admin::RealtimeKpiService> new_realtime_kpi(const bootstrap::OpenNapService& service,
                                                            runtime::Clock& clock) {
  admin::RealtimeKpiInputs inputs;
  inputs.clock = &clock;
  inputs.activity = service.activity();
  inputs.hardware = metrics::read_hardware_info();
  const auto statistics = service.statistics_sources();
  if (statistics) inputs.committed_totals = [statistics] { return read_committed_totals(statistics); };
  inputs.share_capacity = [registry = service.services().registry, activity = service.activity(), statistics,
                           settings = service.services().command_runtime.settings] {
    admin::ShareCapacitySample sample;
    if (statistics) sample.user_capacity = statistics->max_users();
    if (settings) sample.level_names = effects::snapshot_level_names(settings->level_names);
    if (registry) {
      if (auto online = registry->count_online_users()) sample.online_users = *online;
      if (auto published = registry->published_summaries(); published && *published) {
        std::array<std::uint64_t, 6> by_level{};
        (*published)->for_each([&](std::string_view, const registry::SessionSummary& summary) {
          if (summary.level < by_level.size()) ++by_level[summary.level];
          sample.committed_files += summary.share_count;
        });
        sample.online_users_by_level = by_level;
      }
    }
    if (activity) {
      sample.received_bytes = activity->received_bytes.load();
      sample.transmitted_bytes = activity->transmitted_bytes.load();
    }
    return sample;
  };
  // The server links' network: this server and every linked server with
  // the users, files, bytes and limits each last reported.
  inputs.linked_network = [egress = service.services().egress, registry = service.services().registry,
                           name = service.services().command_runtime.server_name]()
      -> std::optional<admin::NetworkDocument> {
    if (!egress) return std::nullopt;
    auto figures = links::collect_linked_server_figures(egress->remote_users());
    if (!figures || figures->empty()) return std::nullopt;
    const auto totals = links::sum_linked_server_figures(*figures);
    std::uint64_t local = 0;
    if (registry) local = registry->count_online_users().value_or(0);
    admin::NetworkDocument network;
    network.servers = figures->size() + 1;
    network.users = local + static_cast<std::uint64_t>(totals.users);
    network.files = static_cast<std::uint64_t>(totals.files);
    network.bytes = static_cast<std::uint64_t>(totals.bytes);
    network.capacity = static_cast<std::uint64_t>(totals.max_users);
    network.shares.push_back(admin::NetworkShareEntry{name, local, true});
    for (const auto& server : *figures) {
      network.shares.push_back(admin::NetworkShareEntry{server.server, static_cast<std::uint64_t>(server.users), false});
    }
    return network;
  };
  // The network with the guild: the above and every connected guild peer.
  inputs.guild_network = [guild = std::weak_ptr<guild::GuildService>(service.services().guild),
                          egress = service.services().egress, registry = service.services().registry,
                          name = service.services().command_runtime.server_name,
                          peaks = std::make_shared<bootstrap::NetworkPeaks>()]() -> std::optional<admin::NetworkDocument> {
    auto strong = guild.lock();
    if (!strong) return std::nullopt;
    auto peers = strong->connected_peer_figures();
    if (peers.empty()) return std::nullopt;
    std::vector<links::LinkedServerFigures> linked;
    if (egress) linked = links::collect_linked_server_figures(egress->remote_users()).value_or(linked);
    std::uint64_t local = 0;
    if (registry) local = registry->count_online_users().value_or(0);
    return bootstrap::compute_network_totals(name, local, linked, peers, *peaks);
  };
  return std::make_shared<admin::RealtimeKpiService>(std::move(inputs));
}

// The administration service with its failure in the main function's terms.
runtime::Awaitable<AdminResult> serve_admin(admin::AdminServiceInputs inputs) {
  auto served = co_await admin::run_admin_service(std::move(inputs));
  AdminResult result;
  if (!served) {
    const auto& error = served.error();
    if (error.kind == admin::AdminServiceError::Kind::Bind) {
      result = std::unexpected(AdminServerError{AdminServerError::Kind::Bind, error.address, error.text, error.error});
    } else if (!error.error) {
      // The serve failed or was cancelled: reported as the task's abnormal end.
      throw std::runtime_error(error.text);
    } else {
      result = std::unexpected(AdminServerError{AdminServerError::Kind::Serve, {}, {}, error.error});
    }
  }
  co_return result;
}

}  // namespace

runtime::Awaitable<int> run_server(ServeOptions options, RunServerEnvironment environment) {
  runtime::Scheduler& scheduler = *environment.scheduler;
  runtime::BlockingPool& pool = scheduler.blocking_pool();
  const auto executor = scheduler.executor();
  int code = 0;
  bool failed = false;

  // 1. The data-root lock, held until this function returns.
  auto lock_job = [root = options.data_root, clock = environment.lock_wait] {
    return bootstrap::acquire_data_root_lock(root, clock);
  };
  auto held = co_await runtime::run_blocking(pool, std::move(lock_job));
  std::optional<bootstrap::HeldDataRoot> data_root;
  if (!held) {
    code = report_startup_failure(bootstrap::new_startup_error("acquire-data-root-lock", options.data_root,
                                                               "close the other Brellix process or correct data-root permissions",
                                                               runtime::describe(held.error())));
    failed = true;
  } else if (!*held) {
    code = report_startup_failure(held->error());
    failed = true;
  } else {
    data_root.emplace(std::move(**held));
  }

  // 2. A staged Tolvane import; only a swap that could not be undone stops
  // the start.
  if (!failed) {
    auto staged_job = [root = options.data_root] {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      return apply_staged_import_at_start(root, now);
    };
    auto go_on = co_await runtime::run_blocking(pool, std::move(staged_job));
    if (!go_on.value_or(false)) {
      code = 1;
      failed = true;
    }
  }
  // 3. A pending restore.
  if (!failed) {
    auto restore_job = [root = options.data_root] { return persistence::backup_restore::apply_pending_restore(root); };
    auto restored = co_await runtime::run_blocking(pool, std::move(restore_job));
    if (!restored) {
      write_stderr("BRELLIX_MAIN_RESTORE_UNRECOVERABLE error=" + std::string(runtime::describe(restored.error())) + "\n");
      code = 1;
      failed = true;
    } else if (!*restored) {
      const auto& error = restored->error();
      if (error.kind == persistence::backup_restore::RestoreApplyErrorKind::Unrecoverable) {
        write_stderr("BRELLIX_MAIN_RESTORE_UNRECOVERABLE error=" + error.message + "\n");
        code = 1;
        failed = true;
      } else {
        write_stderr("BRELLIX_MAIN_RESTORE_DEGRADED error=" + error.message + "\n");
      }
    } else if (**restored) {
      write_stderr("BRELLIX_MAIN_RESTORE_APPLIED restart_generation=new\n");
    }
  }

  // What backups cut off by a crash left in the backups folder, before any
  // new generation is written.
  if (!failed) {
    auto sweep_job = [folder = options.data_root / "backups"] {
      return persistence::backup_restore::remove_generation_leftovers(folder);
    };
    auto swept = co_await runtime::run_blocking(pool, std::move(sweep_job));
    if (!swept) {
      write_stderr("BRELLIX_BACKUP_LEFTOVER_SWEEP_DEGRADED error=" + std::string(runtime::describe(swept.error())) + "\n");
    } else if (!*swept) {
      write_stderr("BRELLIX_BACKUP_LEFTOVER_SWEEP_DEGRADED error=" + swept->error().message() + "\n");
    }
  }

  // 4. to 6. The database and the administration access policy.
  const std::filesystem::path main_path = options.data_root / "main.sqlite";
  std::optional<persistence::MainDatabase> database;
  std::optional<persistence::AttachedPool> hot_connections;  // attached until this function returns
  std::optional<settings::EffectiveAdminAccess> access;
  std::optional<std::string> status_error;
  bool wal_missing = false;  // main.sqlite-shm was found without its -wal
  if (!failed) {
    // A file that is damaged, empty or another program's is refused as it
    // is; a missing one is created only where no backup shows it existed.
    auto open_job = [path = main_path] {
      return bootstrap::open_main_database_at_start(path, persistence::CreateMissing::InFreshDataRoot);
    };
    auto opened = co_await runtime::run_blocking(pool, std::move(open_job));
    if (!opened || !*opened) {
      code = report_startup_failure(
          opened ? opened->error()
                 : bootstrap::new_startup_error("open-main-database", main_path, "retry the start",
                                                runtime::describe(opened.error())));
      failed = true;
    } else {
      wal_missing = (*opened)->findings.wal_missing;
      if (wal_missing) observability::write_event_line("{}", bootstrap::wal_missing_line(main_path));
      database.emplace(std::move((*opened)->database));
      // The hot paths' verified connections. A pending restore was swapped
      // in above, before the first of them opens, so none can see the old file.
      hot_connections.emplace(persistence::attach_connection_pool(
          *database, std::max<std::size_t>(8, 2 * runtime::available_processors())));
      // One ready for each serving thread, opened and verified now rather
      // than by the first logins.
      auto ahead_job = [hot = hot_connections->pool(), count = runtime::available_processors(),
                        path = main_path]() -> std::expected<void, persistence::MainFileFailure> {
        auto opened = hot->open_ahead(count);
        if (!opened) return std::unexpected(persistence::classify_main_database_failure(path, opened.error()));
        return {};
      };
      auto ahead = co_await runtime::run_blocking(pool, std::move(ahead_job));
      if (!ahead || !*ahead) {
        code = report_startup_failure(
            ahead ? bootstrap::main_database_failure(main_path, ahead->error())
                  : bootstrap::new_startup_error("open-main-database", main_path, "retry the start",
                                                 runtime::describe(ahead.error())));
        failed = true;
      }
    }
  }
  std::optional<settings::StoredAdminAccessPolicy> stored_policy;
  if (!failed) {
    auto policy_job = [db = *database]() -> std::expected<std::pair<settings::StoredAdminAccessPolicy,
                                                                    settings::EffectiveAdminAccess>,
                                                          bootstrap::StartupFailure> {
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
    };
    auto policy = co_await runtime::run_blocking(pool, std::move(policy_job));
    if (!policy || !*policy) {
      code = report_startup_failure(policy ? policy->error()
                                           : bootstrap::new_startup_error("load-admin-access-policy", main_path,
                                                                          "retry the start",
                                                                          runtime::describe(policy.error())));
      failed = true;
    } else {
      stored_policy = (*policy)->first;
      access = (*policy)->second;
      if (access->fell_back) status_error = "admin_no_usable_administrator";
    }
  }

  // 7. to 10. The administration address, its bind and the status line.
  std::optional<listener::Acceptor> admin_acceptor;
  std::string admin_address;
  admin::Endpoint admin_bound;
  if (!failed) {
    settings::SocketEndpoint requested = options.admin_bind;
    if (!options.admin_bind_text && stored_policy->exposure != settings::AdminExposure::Loopback) {
      requested = settings::SocketEndpoint{settings::IpAddress::v4(0, 0, 0, 0), kDefaultAdminPort};
    }
    settings::SocketEndpoint chosen = requested;
    if (access->effective_exposure == settings::AdminExposure::Loopback && !is_loopback_endpoint(requested)) {
      chosen = settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), requested.port};
      if (!status_error) status_error = "admin_external_policy_rejected";
    }
    auto bound = listener::bind_listener_socket(executor, chosen);
    if (!bound) {
      chosen = settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), 0};
      if (!status_error) status_error = "admin_requested_bind_failed";
      bound = listener::bind_listener_socket(executor, chosen);
    }
    if (!bound) {
      code = report_admin_startup_failure(AdminServerError{AdminServerError::Kind::Bind, format_socket_address(chosen),
                                                           std::string(kAdminRecovery),
                                                           std::error_code(bound.error().value(), std::system_category())});
      failed = true;
    } else {
      boost::system::error_code local_error;
      const auto local = bound->local_endpoint(local_error);
      if (local_error) {
        code = report_admin_startup_failure(AdminServerError{AdminServerError::Kind::Bind, format_socket_address(chosen),
                                                             std::string(kAdminRecovery),
                                                             std::error_code(local_error.value(), std::system_category())});
        failed = true;
      } else {
        auto address = settings::parse_ip_address(local.address().to_string());
        admin_address = format_socket_address(settings::SocketEndpoint{address.value_or(chosen.address), local.port()});
        admin_acceptor.emplace(std::move(*bound));
        admin_bound = local;
        if (status_error) {
          nlohmann::json line;
          line["canonicalOrigin"] = "http://" + admin_address;
          line["errorId"] = *status_error;
          line["manualRetry"] = true;
          line["recoveryAddress"] = admin_address;
          line["requestedAddress"] = format_socket_address(requested);
          line["stage"] = "bind-admin";
          line["state"] = "degraded";
          write_stderr(line.dump() + "\n");
        }
      }
    }
  }

  // 11. and 12. Processors and the diagnostic log.
  const std::size_t processors = runtime::available_processors();
  // The switch starts as the stored log-output settings leave it.
  if (!failed) {
    auto switch_job = [db = *database] { return persistence::load_diagnostic_log_switch(db); };
    auto stored_switch = co_await runtime::run_blocking(pool, std::move(switch_job));
    observability::start_diagnostic_log(options.data_root / "logs", stored_switch.value_or(0));
  }

  // The stop request, which a restart raises as well.
  runtime::ShutdownSignal shutdown;
  auto restart = std::make_shared<platform::RestartRequest>([shutdown]() mutable { shutdown.raise(); });

  // The test knob that shortens the timers a test over this program would
  // otherwise wait out; a normal run has none and prints nothing here.
  const TimerOverrides timers = timer_overrides_from_environment();
  if (!failed && !timers.line.empty()) write_stderr(timers.line + "\n");

  // 13. The OpenNap service.
  std::optional<bootstrap::OpenNapService> service;
  // The issued administration certificates as the client listener serves them.
  auto admin_certificate_state = std::make_shared<open_nap_tls::AdminCertificateState>();
  if (!failed) {
    bootstrap::ServiceInputs inputs;
    inputs.executor = executor;
    inputs.workers = scheduler.workers();
    inputs.clock = &scheduler.clock();
    inputs.pool = &pool;
    inputs.scheduler = &scheduler;
    inputs.database = *database;
    inputs.data_root = options.data_root;
    inputs.processors = processors;
    inputs.first_run_server_name = environment.first_run_server_name;
    inputs.executor_override = environment.executor;
    inputs.restart = restart;
    // The reboot command's job: a checkpoint, then the host's reboot command.
    inputs.host_reboot = [db = *database, runner = reboot_runner_from_environment()] { (void)reboot_host(&db, runner); };
    // The linked-server store, its publisher starting from the link
    // settings' defaults; the link-settings start-up step (loading the row,
    // its degraded line) belongs to server-link supervision.
    inputs.linked_servers = std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{
        *database, links::make_link_settings_publisher(links::default_link_settings())});
    // The dynamic-DNS link's transport: HTTPS, or offline under BRELLIX_PELLAR_OFFLINE.
    inputs.pellar_link_handle = reachability::make_pellar_link_handle();
    inputs.admin_certificates = admin_certificate_state;
    inputs.first_pellar_update = timers.first_run_delay;
    inputs.link_request_quiet_time = timers.link_request_quiet_time;
    auto started = co_await bootstrap::start_open_nap_service(std::move(inputs));
    if (!started) {
      code = report_startup_failure(bootstrap::new_startup_error(
          "start-open-nap-runtime", options.data_root, "correct what the lines above report and retry",
          bootstrap::describe(started.error())));
      failed = true;
    } else {
      service.emplace(std::move(*started));
      if (wal_missing) {
        // The line above was written before the operation log existed.
        observability::OperationEvent lost;
        lost.name = "system.database_wal_missing";
        lost.category = observability::OperationCategory::System;
        // File names only: the log keeps no paths.
        lost.with("walFile", "main.sqlite-wal").with("shmFile", "main.sqlite-shm");
        const auto& recorder = service->services().operation_log;
        if (!recorder ||
            observability::record_operation_event(recorder, lost) != observability::OperationQueueResult::Queued) {
          observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=system.database_wal_missing");
        }
      }
      // The external address and the update check (HTTPS, or offline under
      // BRELLIX_UPDATE_CHECK_OFFLINE), 30 s from now.
      bootstrap::start_reachability_tasks(
          *service, bootstrap::ReachabilityInputs{*database, reachability::make_update_fetch(), {}, timers.first_run_delay});
    }
  }

  // 14. and 15. The banner and the administration's stop signal; the
  // configured protocol language pack, its watcher and the hourly backup,
  // which end with that signal and are joined in stop step 5.
  auto [admin_stop_sender, admin_stop] = runtime::make_watch(false);
  std::optional<runtime::TaskSet> upkeep_tasks;
  if (!failed) {
    auto apply_pack = [root = options.data_root, name = service->settings().settings.protocol_language_name] {
      texts::apply_protocol_language(root, name);
    };
    (void)co_await runtime::run_blocking(pool, std::move(apply_pack));
    upkeep_tasks.emplace(executor);
    upkeep_tasks->spawn(background::watch_protocol_language(background::LanguageWatchInputs{&pool, options.data_root},
                                                            service->saved_settings(), admin_stop));
    upkeep_tasks->spawn(background::backup_checkpoint_task(
        background::BackupTaskInputs{&scheduler.clock(), &pool, *database, options.data_root,
                                     service->services().operation_log},
        admin_stop));
  }
  // The requested administration address; a change of the access settings
  // publishes a new one through apply_admin_access_change.
  auto [admin_rebind_sender, admin_rebind_receiver] = runtime::make_watch(admin_bound);
  std::shared_ptr<effects::AdminCertificateStore> admin_https;
  std::shared_ptr<admin::AdminRemoteRefusalReport> admin_refusals;
  if (!failed) write_stderr(observability::format_version_banner() + "\n");

  // 16. The metric worker; its thread's end is watched from the pool.
  std::optional<metrics::MetricWorkerHandle> metric_worker;
  std::optional<runtime::OneshotReceiver<std::expected<void, metrics::MetricError>>> metric_end;
  std::optional<metrics::ProcessMetricsHandle> process_metrics;
  std::shared_ptr<admin::RealtimeKpiService> realtime;
  auto admin_ready = std::make_shared<std::atomic<bool>>(false);
  if (!failed) {
    auto start_job = [db = *database, processors] {
      return metrics::start_metric_worker(db, static_cast<unsigned>(processors));
    };
    auto worker = co_await runtime::run_blocking(pool, std::move(start_job));
    if (!worker || !*worker) {
      code = report_startup_failure(bootstrap::new_startup_error(
          "start-metric-worker", main_path, "correct what the lines above report and retry",
          worker ? metrics::describe(worker->error()) : runtime::describe(worker.error())));
      (void)co_await bootstrap::stop_open_nap_service(*service);
      failed = true;
    } else {
      metric_worker.emplace(**worker);
      // The retention comes from the stored settings; when they cannot be
      // read the worker keeps its defaults. A save then moves the channel
      // log retention through the control's link.
      auto settings_job = [worker = *metric_worker, db = *database, log_dir = options.data_root / "logs"] {
        metrics::MetricWorkerSettings chosen;
        chosen.log_dir = log_dir;
        if (auto loaded = settings::load_settings_snapshot(db)) {
          chosen = bootstrap::metric_worker_settings(loaded->settings, log_dir);
        }
        (void)worker.update_settings(chosen);
        return chosen;
      };
      auto handed = co_await runtime::run_blocking(pool, std::move(settings_job));
      if (auto control = service->services().settings_control; control && handed) {
        bootstrap::link_channel_log_retention(*control, *metric_worker, *handed, pool);
      }
      auto [end_sender, end_receiver] = runtime::make_oneshot<std::expected<void, metrics::MetricError>>();
      metric_end.emplace(std::move(end_receiver));
      (void)pool.submit([worker = *metric_worker, sender = std::move(end_sender)]() mutable {
        (void)sender.send(worker.join());
      });
      metrics::ProcessMetricsInputs sampler_inputs;
      sampler_inputs.executor = executor;
      sampler_inputs.clock = &scheduler.clock();
      sampler_inputs.pool = &pool;
      sampler_inputs.sampler = metrics::make_linux_process_sampler(options.data_root);
      // Each stored minute carries the key figures of that minute.
      realtime = new_realtime_kpi(*service, scheduler.clock());
      sampler_inputs.sink = [worker = *metric_worker, realtime](const metrics::MinuteProcessRecord& record) {
        metrics::MinuteProcessRecord with_kpis = record;
        with_kpis.kpis = realtime->minute_kpis();
        return metrics::record_minute_process_metrics(worker, with_kpis);
      };
      sampler_inputs.interval = timers.activity_minute;
      auto sampler = metrics::start_process_metrics(std::move(sampler_inputs));
      if (!sampler) {
        write_stderr("process metrics are unavailable: " + std::string(metrics::describe(sampler.error())) + "\n");
      } else {
        process_metrics.emplace(std::move(*sampler));
      }
    }
  }

  // 17. to 22. The administration routes.
  std::shared_ptr<observability::WallopDispatchCounters> wallop_counters =
      service ? service->wallop_counters() : std::make_shared<observability::WallopDispatchCounters>();
  std::optional<runtime::TaskSet> ticks;
  std::optional<runtime::TaskSet> upnp_tasks;
  // From the end of start-up to the end of the run.
  std::optional<platform::HeapTrimmer> heap_trimmer;
  const auto upnp_transport = std::make_shared<const upnp::NetworkTransport>();
  std::optional<runtime::OneshotReceiver<AdminEnd>> admin_end;
  std::unique_ptr<runtime::SystemControlSignals> system_signals;
  tray::TrayHandle tray_handle;
  if (!failed) {
    // The access cells, the authentication state and the routes. HTTPS for
    // remote administrators starts empty (remote peers refused) until the
    // certificate lifecycle restores its certificates (step 22).
    const auto cells = admin::new_admin_access_cells(access->password_required, access->effective_exposure,
                                                      admin_bound);
    admin_https = std::make_shared<effects::AdminCertificateStore>();
    admin_refusals = std::make_shared<admin::AdminRemoteRefusalReport>();
    admin_refusals->observe(access->effective_exposure, false);
    auto auth = admin::new_admin_auth_state(*database, pool, scheduler.clock(), cells);
    auto* service_ptr = &*service;
    admin::MainFunctionRoutes main_routes;
    main_routes.listeners_json = [service_ptr] { return service_ptr->listener_status_json(); };
    main_routes.wallop_json = [wallop_counters] { return wallop_status_json(*wallop_counters); };
    main_routes.shutdown_path = options.shutdown_path;
    main_routes.request_shutdown = [shutdown]() mutable { shutdown.raise(); };
    admin::http::Router families;
    families.merge(admin::backup_restore_routes(
        persistence::backup_restore::register_backup_routes(
            options.data_root, *database, admin::backup_operation_log_sink(service->services().operation_log)),
        pool));
    // Guild-peer changes are stored and handed to the running guild service.
    families.merge(admin::guild_peer_routes(*database, pool, admin::GuildRuntimeHandle{service->services().guild}));
    // The Tolvane import: its status, the folder scan and the folder picker;
    // imported linked servers reach the running links as an administrator's
    // change of the rows would.
    admin::LinkApplyHandle import_link_apply;
    if (auto supervisor = service->services().link_supervisor) {
      import_link_apply = [supervisor]() { return supervisor->apply_link_settings(); };
    }
    admin::RestartLauncher import_restart = [restart]() -> std::expected<void, std::string> {
      auto scheduled = effects::schedule_self_restart(*restart);
      if (!scheduled) return std::unexpected(std::string(effects::describe(scheduled.error())));
      return {};
    };
    families.merge(admin::tolvane_import_routes(admin::ImportApiContext{
        *database, options.data_root, &pool, nullptr, std::move(import_link_apply), std::move(import_restart)}));
    // The revisioned settings families, saved through the service's settings
    // control so that a change reaches the running server.
    if (auto control = service->services().settings_control) {
      auto frame =
          std::make_shared<const admin::SettingsFrameState>(admin::SettingsFrameState{*database, control, &pool});
      families.merge(
          admin::settings_families_routes(frame, bootstrap::pellar_server_name_link(service->services().pellar_link)));
      // The listener page moves the running listeners; the channel page
      // hands its policy to the live one; the list pages change the lists
      // the commands check.
      auto pages = service->services();
      admin::SidePageParts side_parts;
      if (pages.channels != nullptr) side_parts.adopt_channel_policy = channels::adopt_into_live_policy(pages.channels->policy.live);
      if (pages.lists) {
        side_parts.lists = admin::SettingsListParts{pages.lists->passwords, pages.lists->user_ids, pages.lists->filenames};
      }
      families.merge(admin::settings_family_routes(frame, admin::RuntimePageParts{pages.listeners}, std::move(side_parts)));
      families.merge(admin::smtp_settings_routes(*database, pool));
      // The console page renames the live console and registers it again
      // with the channels.
      auto parts = service->services();
      families.merge(admin::console_settings_routes(
          frame, admin::ConsolePageParts{parts.console, parts.registry,
                                         [service_ptr] { bootstrap::activate_console_session(*service_ptr); }}));
    }
    // Start at sign-in: the desktop's autostart entry of this program.
    families.merge(admin::startup_registration_routes(*database, bootstrap::desktop_autostart_access(), pool));
    // The access page takes a change live: the access cell, the refusal
    // line and, for a new address, the listener's rebind.
    families.merge(admin::admin_access_settings_routes(admin::AdminAccessPageParts{
        *database, &pool,
        [access_cell = cells.access, admin_refusals, admin_https,
         rebind = &admin_rebind_sender](const settings::EffectiveAdminAccess& effective) {
          admin::apply_admin_access_change(
              *access_cell, *admin_refusals, *admin_https, rebind,
              admin::AdminAccessChange{effective.password_required, effective.effective_exposure, std::nullopt});
        }}));
    // 22. The administration certificate over the dynamic-DNS link: restored
    // from its document, installed into both listeners' stores, steered by
    // its routes and kept current by its check task.
    std::shared_ptr<admin_https::AdminHttps> certificate_lifecycle;
    if (auto link = service->services().pellar_link; link && service->services().settings_control) {
      auto build = [db = *database, link, admin_https, admin_certificate_state,
                    access = bootstrap::admin_https_access_link(cells, admin_refusals, admin_https)] {
        const auto now = std::max<std::int64_t>(0, support::unix_seconds(std::chrono::system_clock::now()));
        return admin_https::new_admin_https(db, link, admin_https, admin_certificate_state, access, now);
      };
      auto built = co_await runtime::run_blocking(pool, std::move(build));
      if (built) {
        certificate_lifecycle = std::move(*built);
        certificate_lifecycle->attach_operation_recorder(service->services().operation_log);
        families.merge(bootstrap::dynamic_dns_routes(link, certificate_lifecycle, service->services().settings_control,
                                                     *database, pool));
      }
    }
    // The events socket of the web interface: the operation log and the
    // console user's channel view; it closes when the administration stops.
    admin::EventsSocketState events;
    events.log = service->services().operation_log;
    events.settings = *database;
    events.channel = service->services().console->view();
    events.shutdown = admin_stop;
    events.blocking = &pool;
    events.clock = &scheduler.clock();
    events.keep_alive = timers.events_keep_alive;
    events.idle_limit = 3 * timers.events_keep_alive;
    // Realtime metrics need the sampler's realtime side.
    const bool events_metrics_enabled = realtime && process_metrics && process_metrics->realtime();
    if (events_metrics_enabled) events.metrics = realtime;
    admin::register_events_socket_route(families, std::move(events));
    // The operator console's routes, when the service runs its console.
    if (auto parts = service->services(); parts.console_executor && parts.channels && parts.console) {
      families.merge(admin::console_channel_routes(admin::ConsoleChannelState{
          parts.console_executor, parts.console, parts.channels->channel, parts.registry, &scheduler.clock()}));
    }
    // The management pages, over the service's management backend.
    if (auto parts = service->services(); parts.channels && parts.command_runtime.database) {
      handlers::ManagementBackendParts backend_parts{parts.command_runtime, *parts.channels, executor};
      if (parts.console) backend_parts.console_active = parts.console->active();
      auto management = admin::management::new_management_state(
          std::make_shared<const handlers::ManagementBackend>(std::move(backend_parts)), parts.operation_log, pool,
          scheduler.clock());
      if (management) {
        // Stored servers are listed with the live state of their links.
        if (parts.linked_servers) {
          auto supervisor = service->services().link_supervisor;
          management->links = std::make_shared<const links::LinkedServerManagementState>(
              links::LinkedServerManagementState{
                  *parts.linked_servers, supervisor ? bootstrap::link_status_provider(scheduler, supervisor) : nullptr});
        }
        families.merge(admin::management::management_routes(std::move(*management)));
      } else {
        write_stderr("administration management pages are unavailable: no system randomness\n");
      }
    }
    // The rest of the management API: linked servers and their settings
    // (applied to the running links through the supervisor's hooks), base
    // and realtime routes, the small settings families and points.
    {
      admin::management::ManagementApiParts api;
      api.database = *database;
      api.data_root = options.data_root;
      api.log = service->services().operation_log;
      api.wallop = wallop_counters;
      if (auto linked = service->services().linked_servers) api.linked_servers = *linked;
      if (auto supervisor = service->services().link_supervisor) api.link_hooks = bootstrap::link_runtime_hooks(supervisor);
      api.realtime = realtime;
      auto context = admin::new_admin_router_context(host_name_text, [] {
        return std::expected<std::string, std::string>(admin::linux_time_zone());
      });
      if (context) {
        api.bootstrap = std::move(*context);
      } else {
        write_stderr("BRELLIX_ADMIN_BOOTSTRAP_DEGRADED error=" + context.error() + "\n");
      }
      api.ready = admin_ready;
      api.pool = &pool;
      api.clock = &scheduler.clock();
      api.executor = executor;
      families.merge(admin::management::management_api_routes(std::move(api)));
    }
    // The update notice, the external address, the server-name check, the
    // UPnP run and the port verification.
    {
      auto parts = service->services();
      families.merge(admin::reachability_routes(admin::ReachabilityRouteParts{
          *database, &pool, parts.release_notice, parts.external_address, parts.local_ipv6, parts.server_name_check,
          parts.pellar_link_handle, std::getenv("BRELLIX_PELLAR_OFFLINE") != nullptr, upnp_transport}));
    }
    auto assembled = admin::assemble_admin_routes(auth, std::move(families), std::move(main_routes));
    if (environment.on_admin_routes) environment.on_admin_routes(assembled.router);

    // 18. The notification-area icon: the users online, and those an exit
    // would disconnect (all but the operator console's).
    tray::TrayContext tray_context;
    const auto online_registry = service->services().registry;
    tray_context.badge_count = [online_registry] {
      return online_registry ? listener::online_user_count(*online_registry) : std::uint64_t{0};
    };
    tray_context.exit_count = [online_registry] {
      return online_registry ? listener::client_user_count(*online_registry) : std::uint64_t{0};
    };
    tray_context.halt_reason = [link = service->services().pellar_link] { return bootstrap::pellar_halt_word(link); };
    tray_context.release = [notice = service->services().release_notice]() -> std::optional<std::string> {
      auto read = notice ? notice->read() : std::nullopt;
      if (!read) return std::nullopt;
      return std::move(read->version);
    };
    tray_context.interface_language = [] { return texts::resolve_ui_locale(); };
    tray_context.admin_url = [url = "http://" + admin_url_address(admin_address) + "/"] { return url; };
    tray_context.request_shutdown = [shutdown]() mutable { shutdown.raise(); };
    tray_handle = tray::spawn_tray_thread(std::move(tray_context),
                                          environment.notification_area ? environment.notification_area
                                                                        : tray::make_headless_notification_area());

    ticks.emplace(executor);
    ticks->spawn(bootstrap::activity_tick_task(scheduler.clock(), service->activity(), timers.activity_minute));
    if (certificate_lifecycle) {
      ticks->spawn(admin_https::run_admin_https_check(
          certificate_lifecycle, admin_https::CheckTaskContext{&scheduler.clock(), &pool, admin_stop},
          std::chrono::seconds(30)));
    }
    // 19. The realtime KPI task, with the history of the stored minutes.
    if (events_metrics_enabled) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           scheduler.clock().system_now().time_since_epoch())
                           .count();
      auto load = [realtime, db = *database, now] { return admin::load_kpi_history(realtime->history(), db, now, &realtime->activity_history()); };
      auto loaded = co_await runtime::run_blocking(pool, std::move(load));
      if (!loaded || !*loaded) {
        write_stderr("BRELLIX_KPI_HISTORY_DEGRADED load error=" +
                     (loaded ? loaded->error() : std::string(runtime::describe(loaded.error()))) + "\n");
      }
      ticks->spawn(admin::run_realtime_kpi_task(realtime, process_metrics->realtime(), admin_stop),
                   asio::make_strand(executor));
    }

    // 23. The termination signals.
    std::shared_ptr<runtime::ControlSignals> signals = environment.control_signals;
    if (!signals) {
      try {
        system_signals = std::make_unique<runtime::SystemControlSignals>(executor);
        runtime::raise_on_control_signal(*system_signals, shutdown);
      } catch (const std::exception& error) {
        write_stderr(std::string("BRELLIX_TERMINATION_SIGNAL_UNAVAILABLE error=") + error.what() + "\n");
      }
    } else {
      runtime::raise_on_control_signal(*signals, shutdown);
    }

    // 25. Serve.
    auto [end_sender, end_receiver] = runtime::make_oneshot<AdminEnd>();
    admin_end.emplace(std::move(end_receiver));
    auto completion = [sender = std::move(end_sender)](std::exception_ptr error, AdminResult result) mutable {
      if (error) {
        std::string text = "unknown failure";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& caught) {
          text = caught.what();
        } catch (...) {
        }
        (void)sender.send(AdminEnd(std::unexpect, std::move(text)));
      } else {
        (void)sender.send(AdminEnd(std::move(result)));
      }
    };
    admin::AdminServiceInputs admin_inputs{std::move(*admin_acceptor), assembled.router, assembled.handler,
                                           admin_stop, admin_rebind_receiver, cells, admin_https, &scheduler.clock(),
                                           std::chrono::milliseconds(2000), {}};
    asio::co_spawn(asio::make_strand(executor), serve_admin(std::move(admin_inputs)), std::move(completion));
    admin_ready->store(true, std::memory_order_release);
    // 27. UPnP: the supervisor follows the saved settings and maps the
    // listener ports while UPnP is on; it removes them once the stop
    // sequence begins (the administration's stop signal, sent first).
    upnp_tasks.emplace(executor);
    upnp_tasks->spawn(upnp::run_upnp_supervisor(
        upnp::UpnpTaskContext{&scheduler.clock(), &pool, upnp_transport, service->services().external_address,
                              service->services().operation_log, std::chrono::seconds(1200)},
        service->saved_settings(), admin_stop));
    // 26. The administration page in the browser, when so configured.
    if (service->settings().settings.startup_browser_enabled) {
      auto starter = [](const std::vector<std::string>& argv) {
        return platform::spawn_child(argv, observability::console_stderr_for_child());
      };
      auto opened = platform::open_in_browser("http://" + admin_url_address(admin_address) + "/", starter);
      if (!opened) write_stderr("BRELLIX_STARTUP_BROWSER_DEGRADED error=" + opened.error() + "\n");
    }
    // The server is up: the heap's pages that start-up's temporaries freed
    // go back to the system.
    if (environment.on_serving) environment.on_serving(admin_address, shutdown, restart);
    auto settle = [] { return platform::settle_after_start(); };
    (void)co_await runtime::run_blocking(pool, std::move(settle));
    heap_trimmer.emplace(kHeapTrimInterval, kHeapTrimQuietShare);
  }

  // The wait (first ready wins), then the stop sequence.
  if (!failed) {
    auto shutdown_watch = shutdown.subscribe();
    Wake wake;
    bool waiting = !shutdown_watch.borrow_and_update();
    while (waiting) {
      auto admin_branch = runtime::branch(admin_end->source(), [](std::expected<AdminEnd, runtime::OneshotError> end)
                                                                   -> std::optional<Wake> {
        Wake woke{WakeReason::AdminEnded, {}, {}};
        woke.admin = end ? std::move(*end) : AdminEnd(std::unexpect, "administration task was dropped");
        return woke;
      });
      auto metric_branch = runtime::branch(
          metric_end->source(),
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
      // A change back to false is not a stop; a watch whose senders are
      // gone is.
      waiting = wake.reason == WakeReason::StopRequested && !shutdown_watch.borrow() &&
                shutdown_watch.has_changed().has_value();
    }

    // 1. and 2. The administration service drains; the OpenNap service is told.
    admin_stop_sender.send(true);
    bootstrap::signal_open_nap_shutdown(*service);
    // 3. The notification-area icon.
    auto stop_tray = [&tray_handle] { tray_handle.stop(); };
    (void)co_await runtime::run_blocking(pool, std::move(stop_tray));
    // 4. UPnP: its mappings are removed before the task ends.
    if (upnp_tasks) (void)co_await upnp_tasks->join();
    // 5. The activity tick (cancelled with its set); the backup task and the
    // language watcher end between two rounds of their work and are awaited.
    ticks.reset();
    if (upkeep_tasks) (void)co_await upkeep_tasks->join();
    // 6. The OpenNap service.
    auto share_failure = co_await bootstrap::stop_open_nap_service(*service);
    // 7. The process metrics.
    if (process_metrics) co_await metrics::stop_process_metrics(*process_metrics);
    // 8. The metric worker and the administration task, by wake reason.
    std::optional<std::expected<void, metrics::MetricError>> metric_result;
    std::optional<AdminEnd> admin_result = wake.admin;
    if (wake.reason == WakeReason::MetricsEnded) {
      metric_result = wake.metrics;
    } else {
      if (wake.reason == WakeReason::StopRequested) {
        admin_stop_sender.send(true);
        auto ended = co_await admin_end->receive();
        admin_result = ended ? std::move(*ended) : AdminEnd(std::unexpect, "administration task was dropped");
      }
      auto stop_job = [worker = *metric_worker] { return metrics::stop_metric_worker(worker); };
      auto stopped = co_await runtime::run_blocking(pool, std::move(stop_job));
      auto joined = co_await metric_end->receive();
      if (stopped && !*stopped) {
        metric_result = *stopped;
      } else if (joined) {
        metric_result = *joined;
      } else {
        metric_result = std::expected<void, metrics::MetricError>();
      }
    }
    if (wake.reason == WakeReason::MetricsEnded) {
      admin_stop_sender.send(true);
      auto ended = co_await admin_end->receive();
      admin_result = ended ? std::move(*ended) : AdminEnd(std::unexpect, "administration task was dropped");
    }
    // 9. The termination watcher.
    system_signals.reset();
    // 10. The final checkpoint.
    auto checkpoint_job = [db = *database, stage = restart->requested() ? "restart" : "exit"] {
      persistence::checkpoint_main_database(db, stage);
    };
    (void)co_await runtime::run_blocking(pool, std::move(checkpoint_job));

    // The exit code, in this order.
    if (share_failure) {
      code = 1;
    } else if (wake.reason == WakeReason::MetricsEnded) {
      if (wake.metrics && *wake.metrics) {
        write_stderr("metric worker stopped before application shutdown\n");
      } else {
        write_stderr("metric worker failed: " + std::string(metrics::describe(wake.metrics->error())) + "\n");
      }
      code = 1;
    } else if (metric_result && !*metric_result) {
      write_stderr("metric worker shutdown failed: " + std::string(metrics::describe(metric_result->error())) + "\n");
      code = 1;
    } else if (admin_result && !*admin_result) {
      write_stderr("administration task failed: " + admin_result->error() + "\n");
      code = 1;
    } else if (admin_result && !**admin_result) {
      code = report_admin_startup_failure((*admin_result)->error());
    } else {
      code = 0;
    }

    // A restart: the lock goes first, then the new copy starts or an outside
    // launcher is told through the exit code.
    if (restart->requested()) {
      data_root.reset();
      effects::CopyStarter start_copy = environment.start_copy;
      if (!start_copy) {
        start_copy = [](const std::vector<std::string>& argv) {
          return platform::spawn_child(argv, observability::console_stderr_for_child());
        };
      }
      auto prepared = effects::prepare_self_restart(restart_arguments(options), start_copy);
      if (prepared) {
        // 0 (a copy started) keeps the code of the stop itself.
        if (*prepared != 0) code = *prepared;
      } else {
        write_stderr("BRELLIX_SELF_RESTART_DEGRADED spawn-failed error=" + prepared.error() + "\n");
        code = 1;
      }
    }
  }
  co_return code;
}

}  // namespace brellix::entry
