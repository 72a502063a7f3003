// The administration side of a run's start-up: the route families over the
// running service, the notification-area icon, the ticks and the realtime
// KPI task, the termination signals, the administration task, UPnP and the
// browser page.
#include "entry/server_run.h"

#include "entry/serve.h"
#include "listener/listener_registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "bootstrap/pellar_wiring.h"
#include "bootstrap/command_wiring.h"
#include "bootstrap/desktop_autostart.h"
#include "bootstrap/link_wiring.h"
#include "bootstrap/network_totals.h"
#include "links/link_figures.h"
#include "admin_https/check_task.h"
#include "support/password_hash.h"
#include "support/time_text.h"
#include "admin/access/auth.h"
#include "admin/console/console_channel.h"
#include "admin/serving/events_socket.h"
#include "admin/links/guild_peers.h"
#include "guild/guild_service.h"
#include "admin/import/tolvane_import.h"
#include "admin/management/api_routes.h"
#include "admin/management/management_routes.h"
#include "channels/channel_operations.h"
#include "channels/channel_policy_settings.h"
#include "admin/reachability/reachability_routes.h"
#include "admin/routes.h"
#include "admin/settings/settings_admin_access.h"
#include "admin/settings/settings_console.h"
#include "admin/settings/settings_families.h"
#include "admin/settings/settings_pages.h"
#include "admin/settings/settings_smtp.h"
#include "admin/settings/startup_registration.h"
#include "console_channel_view/console_session_cell.h"
#include "features/administration/management_backend.h"
#include "features/command/level_names.h"
#include "persistence/backup_routes.h"
#include "persistence/connection_pool.h"
#include "runtime/scheduler.h"
#include "features/server_admin/self_restart.h"
#include "features/server_admin/statistics_sources.h"
#include "observability/event_line.h"
#include "observability/stderr_tee.h"
#include "platform/curl_library.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "links/store/linked_servers.h"
#include "listener/status.h"
#include "texts/ui_locale.h"
#include "upnp/supervisor.h"

namespace brellix::entry {
namespace {

namespace asio = boost::asio;

// While serving, the heap's free pages go back to the system within half a
// second of the server falling quiet (below a quarter of one processor):
// a burst's memory does not stay resident, and a busy server, which reuses
// what it frees, is left alone.
constexpr std::chrono::milliseconds kHeapTrimInterval{500};
constexpr double kHeapTrimQuietShare = 0.25;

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
    std::shared_ptr<features::ServerStatisticsSources> sources) {
  auto read = sources->read_local_share_totals();
  const auto totals = co_await std::move(read);
  std::optional<admin::CommittedTotals> committed;
  if (totals) committed = admin::CommittedTotals{totals->files, totals->bytes};
  co_return committed;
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
// The main function's own family: the status documents and the shutdown route.
admin::MainFunctionRoutes main_function_routes(ServerRun& run) {
  auto* service_ptr = &*run.service;
  admin::MainFunctionRoutes main_routes;
  main_routes.listeners_json = [service_ptr] { return service_ptr->listener_status_json(); };
  main_routes.wallop_json = [wallop_counters = run.wallop_counters] { return wallop_status_json(*wallop_counters); };
  main_routes.shutdown_path = run.options.shutdown_path;
  main_routes.request_shutdown = [shutdown = run.shutdown]() mutable { shutdown.raise(); };
  return main_routes;
}

// The stores' families: backups, guild peers, the Tolvane import and the
// revisioned settings families.
void merge_store_routes(ServerRun& run, admin::http::Router& families) {
  const auto& database = *run.database;
  auto& pool = run.pool;
  families.merge(admin::backup_restore_routes(
      persistence::backup_restore::register_backup_routes(
          run.options.data_root, database, admin::backup_operation_log_sink(run.service->services().operation_log)),
      pool));
  // Guild-peer changes are stored and handed to the running guild service.
  families.merge(admin::guild_peer_routes(database, pool, admin::GuildRuntimeHandle{run.service->services().guild}));
  // The Tolvane import: its status, the folder scan and the folder picker;
  // imported linked servers reach the running links as an administrator's
  // change of the rows would.
  admin::LinkApplyHandle import_link_apply;
  if (auto supervisor = run.service->services().link_supervisor) {
    import_link_apply = [supervisor]() { return supervisor->apply_link_settings(); };
  }
  admin::RestartLauncher import_restart = [restart = run.restart]() -> std::expected<void, std::string> {
    auto scheduled = features::schedule_self_restart(*restart);
    if (!scheduled) return std::unexpected(std::string(features::describe(scheduled.error())));
    return {};
  };
  families.merge(admin::tolvane_import_routes(admin::ImportApiContext{
      database, run.options.data_root, &pool, nullptr, std::move(import_link_apply), std::move(import_restart)}));
  // The revisioned settings families, saved through the service's settings
  // control so that a change reaches the running server.
  if (auto control = run.service->services().settings_control) {
    auto frame = std::make_shared<const admin::SettingsFrameState>(admin::SettingsFrameState{database, control, &pool});
    families.merge(admin::settings_families_routes(frame, run.service->services().pellar_link));
    // The listener page moves the running listeners; the channel page
    // hands its policy to the live one; the list pages change the lists
    // the commands check.
    auto pages = run.service->services();
    admin::SidePageParts side_parts;
    if (pages.channels != nullptr) {
      side_parts.adopt_channel_policy = channels::adopt_into_live_policy(pages.channels->policy.live);
      side_parts.follow_channel_locale = [channel_lists = *pages.channels](settings::ProtocolLocale locale) {
        if (!channels::follow_locale_default_texts(channel_lists, locale)) {
          observability::write_event_line("BRELLIX_CHANNEL_TEXTS_DEGRADED locale-follow");
        }
      };
    }
    if (pages.lists) {
      side_parts.lists = admin::SettingsListParts{pages.lists->passwords, pages.lists->user_ids, pages.lists->filenames};
    }
    families.merge(admin::settings_family_routes(frame, admin::RuntimePageParts{pages.listeners}, std::move(side_parts)));
    families.merge(admin::smtp_settings_routes(database, pool));
    // The console page renames the live console and registers it again
    // with the channels.
    auto parts = run.service->services();
    auto* service_ptr = &*run.service;
    families.merge(admin::console_settings_routes(
        frame, admin::ConsolePageParts{parts.console, parts.registry,
                                       [service_ptr] { bootstrap::activate_console_session(*service_ptr); }}));
  }
}

// Start at sign-in, and the access page, which takes a change live: the
// access cell, the refusal line and, for a new address, the listener's
// rebind.
void merge_access_routes(ServerRun& run, const admin::AdminAccessCells& cells, admin::http::Router& families) {
  // Start at sign-in: the desktop's autostart entry of this program.
  families.merge(admin::startup_registration_routes(*run.database, bootstrap::desktop_autostart_access(), run.pool));
  families.merge(admin::admin_access_settings_routes(admin::AdminAccessPageParts{
      *run.database, &run.pool,
      [access_cell = cells.access, admin_refusals = run.admin_refusals, admin_https = run.admin_https,
       rebind = &*run.admin_rebind_sender,
       follows = !run.options.admin_bind_text](const settings::EffectiveAdminAccess& effective) {
        admin::apply_admin_access_change(
            *access_cell, *admin_refusals, *admin_https, rebind,
            admin::AdminAccessChange{effective.password_required, effective.effective_exposure, std::nullopt, follows});
      },
      [admin_https = run.admin_https] {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        return features::https_availability(*admin_https, now.count()) == features::HttpsAvailability::Usable;
      }}));
}

// The events socket of the web interface (the operation log and the console
// user's channel view; it closes when the administration stops), the
// operator console's routes and the management pages.
void merge_live_routes(ServerRun& run, bool events_metrics_enabled, admin::http::Router& families) {
  admin::EventsSocketState events;
  events.log = run.service->services().operation_log;
  events.settings = *run.database;
  events.channel = run.service->services().console->view();
  events.shutdown = run.admin_stop;
  events.blocking = &run.pool;
  events.clock = &run.scheduler.clock();
  events.keep_alive = run.timers.events_keep_alive;
  events.idle_limit = 3 * run.timers.events_keep_alive;
  // Realtime metrics need the sampler's realtime side.
  if (events_metrics_enabled) events.metrics = run.realtime;
  admin::register_events_socket_route(families, std::move(events));
  // The operator console's routes, when the service runs its console.
  if (auto parts = run.service->services(); parts.console_executor && parts.channels && parts.console) {
    families.merge(admin::console_channel_routes(admin::ConsoleChannelState{
        parts.console_executor, parts.console, parts.channels->channel, parts.registry, &run.scheduler.clock()}));
  }
  // The management pages, over the service's management backend.
  if (auto parts = run.service->services(); parts.channels && parts.command_runtime.database) {
    features::ManagementBackendParts backend_parts{parts.command_runtime, *parts.channels, run.executor};
    if (parts.console) backend_parts.console_active = parts.console->active();
    auto management = admin::new_management_state(
        std::make_shared<const features::ManagementBackend>(std::move(backend_parts)), parts.operation_log, run.pool,
        run.scheduler.clock());
    if (management) {
      // Stored servers are listed with the live state of their links.
      if (parts.linked_servers) {
        auto supervisor = run.service->services().link_supervisor;
        management->links = std::make_shared<const links::LinkedServerManagementState>(
            links::LinkedServerManagementState{
                *parts.linked_servers, supervisor ? bootstrap::link_status_provider(run.scheduler, supervisor) : nullptr});
      }
      families.merge(admin::management_routes(std::move(*management)));
    } else {
      write_stderr("administration management pages are unavailable: no system randomness\n");
    }
  }
}

// The dynamic-DNS transport serve gives the service (HTTPS, or offline
// under BRELLIX_PELLAR_OFFLINE); a service started without one is a wiring
// fault of the start, which stops here.
reachability::PellarLinkHandle served_pellar_link(const bootstrap::OpenNapService::Services& parts) {
  if (!parts.pellar_link_handle) {
    std::fputs("BRELLIX_WIRING_FAULT no dynamic-DNS transport\n", stderr);
    std::abort();
  }
  return *parts.pellar_link_handle;
}

// The rest of the management API: linked servers and their settings
// (applied to the running links through the supervisor's hooks), base and
// realtime routes, the small settings families and points; then the update
// notice, the external address, the server-name check, the UPnP run and
// the port verification.
void merge_api_routes(ServerRun& run, admin::http::Router& families) {
  admin::ManagementApiParts api;
  api.database = *run.database;
  api.data_root = run.options.data_root;
  api.log = run.service->services().operation_log;
  api.wallop = run.wallop_counters;
  if (auto linked = run.service->services().linked_servers) api.linked_servers = *linked;
  if (auto supervisor = run.service->services().link_supervisor) api.link_hooks = bootstrap::link_runtime_hooks(supervisor);
  api.realtime = run.realtime;
  api.bootstrap = run.admin_bootstrap;
  api.ready = run.admin_ready;
  api.pool = &run.pool;
  api.clock = &run.scheduler.clock();
  api.executor = run.executor;
  families.merge(admin::management_api_routes(std::move(api)));
  auto parts = run.service->services();
  families.merge(admin::reachability_routes(admin::ReachabilityRouteParts{
      .database = *run.database,
      .pool = run.pool,
      .notice = parts.release_notice,
      .external = parts.external_address,
      .ipv6 = parts.local_ipv6,
      .name_check = parts.server_name_check,
      .link = served_pellar_link(parts),
      .link_offline = std::getenv("BRELLIX_PELLAR_OFFLINE") != nullptr,
      .upnp = run.upnp_transport,
  }));
}

// 18. The notification-area icon: the users online, and those an exit
// would disconnect (all but the operator console's).
void start_tray(ServerRun& run) {
  tray::TrayContext tray_context;
  const auto online_registry = run.service->services().registry;
  tray_context.badge_count = [online_registry] {
    return online_registry ? listener::online_user_count(*online_registry) : std::uint64_t{0};
  };
  tray_context.exit_count = [online_registry] {
    return online_registry ? listener::client_user_count(*online_registry) : std::uint64_t{0};
  };
  tray_context.halt_reason = [link = run.service->services().pellar_link] { return bootstrap::pellar_halt_word(link); };
  tray_context.release = [notice = run.service->services().release_notice]() -> std::optional<std::string> {
    auto read = notice ? notice->read() : std::nullopt;
    if (!read) return std::nullopt;
    return std::move(read->version);
  };
  tray_context.interface_language = [] { return texts::resolve_ui_locale(); };
  tray_context.admin_url = [url = "http://" + admin_url_address(run.admin_address) + "/"] { return url; };
  tray_context.request_shutdown = [shutdown = run.shutdown]() mutable { shutdown.raise(); };
  run.tray_handle = tray::spawn_tray_thread(std::move(tray_context), run.environment.notification_area
                                                                         ? run.environment.notification_area
                                                                         : tray::make_headless_notification_area());
}

// 23. The termination signals.
void watch_termination_signals(ServerRun& run) {
  std::shared_ptr<runtime::ControlSignals> signals = run.environment.control_signals;
  if (!signals) {
    try {
      run.system_signals = std::make_unique<runtime::SystemControlSignals>(run.executor);
      runtime::raise_on_control_signal(*run.system_signals, run.shutdown);
    } catch (const std::exception& error) {
      write_stderr(std::string("BRELLIX_TERMINATION_SIGNAL_UNAVAILABLE error=") + error.what() + "\n");
    }
  } else {
    runtime::raise_on_control_signal(*signals, run.shutdown);
  }
}

// 25. Serve: the administration task, whose end (or abnormal end) the wait
// receives.
void spawn_admin_service(ServerRun& run, const admin::AdminAccessCells& cells, const admin::AssembledAdminRoutes& assembled) {
  auto [end_sender, end_receiver] = runtime::make_oneshot<AdminEnd>();
  run.admin_end.emplace(std::move(end_receiver));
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
  admin::AdminServiceInputs admin_inputs{std::move(*run.admin_acceptor), assembled.router, assembled.handler,
                                         run.admin_stop, *run.admin_rebind_receiver, cells, run.admin_https,
                                         &run.scheduler.clock(), std::chrono::milliseconds(2000), {}};
  asio::co_spawn(asio::make_strand(run.executor), serve_admin(std::move(admin_inputs)), std::move(completion));
}

// 27. UPnP: the supervisor follows the saved settings and maps the listener
// ports while UPnP is on; it removes them once the stop sequence begins (the
// administration's stop signal, sent first). 26. The administration page in
// the browser, when so configured.
void start_upnp_and_browser(ServerRun& run) {
  run.upnp_tasks.emplace(run.executor);
  run.upnp_tasks->spawn(upnp::run_upnp_supervisor(
      upnp::UpnpTaskContext{&run.scheduler.clock(), &run.pool, run.upnp_transport,
                            run.service->services().external_address, run.service->services().operation_log,
                            std::chrono::seconds(1200)},
      run.service->saved_settings(), run.admin_stop));
  if (run.service->settings().settings.startup_browser_enabled) {
    auto starter = [](const std::vector<std::string>& argv) {
      return platform::spawn_child(argv, observability::console_stderr_for_child());
    };
    auto opened = platform::open_in_browser("http://" + admin_url_address(run.admin_address) + "/", starter);
    if (!opened) write_stderr("BRELLIX_STARTUP_BROWSER_DEGRADED error=" + opened.error() + "\n");
  }
}


}  // namespace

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
    if (settings) sample.level_names = features::snapshot_level_names(settings->level_names);
    if (registry) {
      if (auto online = registry->count_online_users()) sample.online_users = *online;
      if (auto published = registry->published_summaries(); published && *published) {
        std::array<std::uint64_t, 6> by_level{};
        (*published)->for_each([&](std::string_view, const registry::SessionSummary& summary) {
          if (summary.level < by_level.size()) ++by_level[summary.level];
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

// The one line a person reads on standard output once the server serves:
// where clients connect (or why they cannot), where the administration page
// is, and whether it asks for a password.
std::string start_line(const ServerRun& run) {
  std::vector<std::string> open;
  std::vector<std::string> failed;
  for (const auto& status : run.service->listener_statuses()) {
    const std::string where = format_socket_address(status.endpoint);
    if (status.state == "listening") {
      open.push_back(where);
    } else if (status.error_code) {
      failed.push_back(where + (status.error_text ? " (" + *status.error_text + ")" : std::string()));
    }
  }
  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  std::string line = "Brellix Server is running. ";
  line += open.empty() ? "No client can connect" : "Clients connect to " + joined(open);
  if (!failed.empty()) line += "; cannot listen on " + joined(failed);
  line += ". The administration page is http://" + run.admin_address + "/";
  line += run.access->password_required ? " (it asks for the administrator password)."
                                        : " (no administrator password is set: anyone on this computer can open it).";
  return line;
}

// 17. to 27. The administration routes, the icon, the ticks, the realtime
// KPI task, the termination signals, the administration service, UPnP and
// the browser page; then the heap's pages that start-up's temporaries freed
// go back to the system.
// kept alive by: run_server, whose frame holds the run and awaits each step
runtime::Awaitable<void> serve(ServerRun& run) {
  // The access cells, the authentication state and the routes. HTTPS for
  // remote administrators starts empty (remote peers refused) until the
  // certificate lifecycle restores its certificates (step 22).
  const auto cells =
      admin::new_admin_access_cells(run.access->password_required, run.access->effective_exposure, run.admin_bound);
  run.admin_https = std::make_shared<features::AdminCertificateStore>();
  run.admin_refusals = std::make_shared<admin::AdminRemoteRefusalReport>();
  run.admin_refusals->observe(run.access->effective_exposure, false);
  auto auth = admin::new_admin_auth_state(*run.database, run.pool, run.scheduler.clock(), cells);
  auto main_routes = main_function_routes(run);
  admin::http::Router families;
  merge_store_routes(run, families);
  merge_access_routes(run, cells, families);
  // 22. The administration certificate over the dynamic-DNS link: restored
  // from its document, installed into both listeners' stores, steered by
  // its routes and kept current by its check task.
  std::shared_ptr<admin_https::AdminHttps> certificate_lifecycle;
  if (auto link = run.service->services().pellar_link; link && run.service->services().settings_control) {
    auto build = [db = *run.database, link, admin_https = run.admin_https, state = run.admin_certificate_state,
                  access = bootstrap::admin_https_access_link(cells, run.admin_refusals, run.admin_https),
                  recorder = run.service->services().operation_log] {
      const auto now = std::max<std::int64_t>(0, support::unix_seconds(std::chrono::system_clock::now()));
      return admin_https::new_admin_https(db, link, admin_https, state, access, now, recorder);
    };
    auto built = co_await runtime::run_blocking(run.pool, std::move(build));
    if (built) {
      certificate_lifecycle = std::move(*built);
      families.merge(bootstrap::dynamic_dns_routes(link, certificate_lifecycle, run.service->services().settings_control,
                                                   *run.database, run.pool));
    }
  }
  const bool events_metrics_enabled = run.realtime && run.process_metrics && run.process_metrics->realtime();
  merge_live_routes(run, events_metrics_enabled, families);
  merge_api_routes(run, families);
  auto assembled = admin::assemble_admin_routes(auth, std::move(families), std::move(main_routes));
  if (run.environment.on_admin_routes) run.environment.on_admin_routes(assembled.router);

  start_tray(run);
  run.ticks.emplace(run.executor);
  run.ticks->spawn(bootstrap::activity_tick_task(run.scheduler.clock(), run.service->activity(), run.timers.activity_minute));
  if (certificate_lifecycle) {
    run.ticks->spawn(admin_https::run_admin_https_check(
        certificate_lifecycle, admin_https::CheckTaskContext{&run.scheduler.clock(), &run.pool, run.admin_stop},
        std::chrono::seconds(30)));
  }
  // 19. The realtime KPI task, with the history of the stored minutes.
  if (events_metrics_enabled) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         run.scheduler.clock().system_now().time_since_epoch())
                         .count();
    auto load = [realtime = run.realtime, db = *run.database, now] {
      return admin::load_kpi_history(realtime->history(), db, now, &realtime->activity_history());
    };
    auto loaded = co_await runtime::run_blocking(run.pool, std::move(load));
    if (!loaded || !*loaded) {
      write_stderr("BRELLIX_KPI_HISTORY_DEGRADED load error=" +
                   (loaded ? loaded->error() : std::string(runtime::describe(loaded.error()))) + "\n");
    }
    run.ticks->spawn(admin::run_realtime_kpi_task(run.realtime, run.process_metrics->realtime(), run.admin_stop),
                     asio::make_strand(run.executor));
  }
  watch_termination_signals(run);
  spawn_admin_service(run, cells, assembled);
  run.admin_ready->store(true, std::memory_order_release);
  const std::string started = start_line(run) + "\n";
  std::fwrite(started.data(), 1, started.size(), stdout);
  std::fflush(stdout);
  start_upnp_and_browser(run);
  // The server is up: the heap's pages that start-up's temporaries freed
  // go back to the system.
  if (run.environment.on_serving) run.environment.on_serving(run.admin_address, run.shutdown, run.restart);
  auto settle = [] { return platform::settle_after_start(); };
  (void)co_await runtime::run_blocking(run.pool, std::move(settle));
  // What only a busy server needs goes back with the heap's pages: the
  // password hashes' work areas, the database connections beyond one for
  // each serving thread, the records the reactors keep of closed sockets,
  // and libcurl once its requests are done.
  std::shared_ptr<persistence::MainConnectionPool> connections;
  if (run.hot_connections) connections = run.hot_connections->pool();
  // kept alive by: serve.cpp, whose scheduler outlives the run and so the trimmer
  runtime::Scheduler* scheduler = &run.scheduler;
  auto on_quiet = [connections = std::move(connections), keep = runtime::available_processors(), scheduler] {
    support::release_kept_work_areas();
    if (connections) connections->close_idle_beyond(keep);
    (void)scheduler->release_spare_descriptor_records();
    (void)platform::close_idle_curl_library(std::chrono::steady_clock::now());
  };
  // A work area no login has hashed in for a whole interval goes even while
  // the server is busy with other work (a burst of logouts after the logins).
  auto on_tick = [] { support::release_idle_work_areas(); };
  run.heap_trimmer.emplace(kHeapTrimInterval, kHeapTrimQuietShare, std::move(on_quiet), std::move(on_tick));
}

}  // namespace brellix::entry
