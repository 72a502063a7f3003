// The state behind one OpenNapService, shared by the service's start-up
// (open_nap_service.cpp) and its stop sequence (open_nap_service_stop.cpp).
// Internal to bootstrap. Built and torn down on the server task; the members
// that other threads reach say what guards them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background/force_enter_tasks.h"
#include "bootstrap/background_wiring.h"
#include "bootstrap/command_wiring.h"
#include "bootstrap/guild_wiring.h"
#include "bootstrap/link_wiring.h"
#include "bootstrap/open_nap_service.h"
#include "bootstrap/share_display.h"
#include "bootstrap/share_temp.h"
#include "channels/channel_operations.h"
#include "console_channel_view/console_channel_view.h"
#include "console_channel_view/console_session_cell.h"
#include "features/channels/force_enter.h"
#include "features/command/command_runtime.h"
#include "features/command/brokering_context.h"
#include "features/search/linked_share_service.h"
#include "features/server_admin/statistics_sources.h"
#include "features/sharing/share_opening.h"
#include "features/sharing/share_settle.h"
#include "features/sharing/share_sweep.h"
#include "guild/guild_command_side.h"
#include "guild/guild_service.h"
#include "links/store/linked_servers.h"
#include "listener/listener_registry.h"
#include "observability/activity.h"
#include "observability/audit.h"
#include "observability/channel_log.h"
#include "observability/operation_log.h"
#include "open_nap_tls/tls_acceptor.h"
#include "pellar_link/link.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/release_notice.h"
#include "reachability/server_name_check.h"
#include "reachability/service_transport.h"
#include "registry/login_auth.h"
#include "registry/session_registry.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/open_nap_settings.h"
#include "settings/store/settings_control.h"
#include "shares/share_runtime.h"
#include "shares/share_store.h"
#include "shares/share_writer.h"

namespace brellix::bootstrap {

struct OpenNapService::State {
  boost::asio::any_io_executor executor;
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* pool = nullptr;
  settings::OpenNapSettingsRecord record;
  std::vector<settings::SocketEndpoint> endpoints;  // configured, with the IPv6 twins
  runtime::WatchSender<bool> stop_sender;
  runtime::WatchReceiver<bool> stop;
  std::unique_ptr<listener::ListenerRegistry> listeners;
  std::mutex steps_mutex;  // guards stop_steps
  std::vector<StopStep> stop_steps;
  std::optional<ShareTempFolder> run_folder;
  std::thread temp_cleanup;  // one pass over earlier runs' folders; joined at stop
  std::optional<shares::ShareStore> share_store;
  std::optional<shares::ShareWriterHandle> share_writer;
  // The share sessions of logins spool into the writer through it.
  std::shared_ptr<shares::ShareRuntime> share_runtime;
  // What the writer's rounds show to channels, sessions and the guild peers,
  // built with the writer once those run (none without a writer); and the
  // caps it enforces, with the configured user limit, following every save.
  std::shared_ptr<ShareCountDisplay> share_display;
  LiveShareFigures live_share_figures;
  std::shared_ptr<features::StatisticsPeaks> statistics_peaks = std::make_shared<features::StatisticsPeaks>();
  std::shared_ptr<open_nap_tls::TlsAcceptorSource> client_tls;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
  // The last published snapshot (the login settings' cell); absent before
  // the control is built.
  std::function<std::shared_ptr<const settings::OpenNapSettings>()> published_snapshot;
  // The server name that commands use, following the published settings.
  std::shared_ptr<features::ServerIdentityCell> identity;
  // `wallopServerBans`, read once the command side is prepared.
  std::shared_ptr<std::atomic<bool>> operator_notices;
  std::shared_ptr<const links::LinkedServerRepository> linked_servers;
  std::shared_ptr<observability::AuditWriter> audit_writer;
  std::shared_ptr<observability::OperationLog> operation_log;
  std::shared_ptr<observability::ChannelLogWriter> channel_log;
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::LoginAuth> login_auth;
  // The console user's session and its channel view, where the console
  // user's frames become channel events for the administration console.
  std::shared_ptr<console_channel_view::ConsoleSessionCell> console =
      std::make_shared<console_channel_view::ConsoleSessionCell>(console_channel_view::new_console_channel_view());
  std::optional<channels::ChannelListContext> channels;
  std::optional<CommandWiring> commands;
  // Searches and browses that cross the server's edge; stopped before the
  // local query tasks and the share store.
  std::shared_ptr<features::LinkedShareQueryService> linked_queries;
  // The server links: the supervisor and what the rest reaches them through.
  ServerLinks server_links;
  // The users of linked servers, over the registry's admission lock.
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  // Guild peering: built with the registry and the channels, before the
  // share writer, the commands and the links that reach it; it reaches them
  // through its command side, which start-up completes once the commands
  // exist. Stopped before the links.
  std::shared_ptr<guild::GuildService> guild;
  std::shared_ptr<StartupGuildCommandSide> guild_command_side;
  // Set when the stored link settings could not be read at start.
  std::shared_ptr<std::atomic<bool>> link_settings_unavailable = std::make_shared<std::atomic<bool>>(false);
  // The receiving end of the registry's lifecycle queue, from the
  // registry's creation until the lifecycle task takes it.
  std::optional<runtime::QueueReceiver<registry::LifecycleEvent>> lifecycle_events;
  // The user lifecycle task and the online-rate recorder; joined at stop
  // once the registry's lifecycle queue is closed.
  std::unique_ptr<runtime::TaskSet> lifecycle_tasks;
  std::shared_ptr<observability::ActivityCounters> activity = std::make_shared<observability::ActivityCounters>();
  std::shared_ptr<observability::WallopDispatchCounters> wallop =
      std::make_shared<observability::WallopDispatchCounters>();
  // The external IPv4 address (the logins' local-to-global rule reads it)
  // and the IPv6 standing; the dynamic-DNS link and its two tasks, which end
  // with the stop signal and are joined early in the stop sequence.
  std::shared_ptr<reachability::DetectedExternalAddress> external_address =
      std::make_shared<reachability::DetectedExternalAddress>();
  std::shared_ptr<reachability::LocalIpv6> local_ipv6 = reachability::new_local_ipv6();
  std::shared_ptr<pellar_link::PellarLink> pellar_link;
  std::unique_ptr<runtime::TaskSet> link_tasks;
  // The update notice, the server-name check, and the external-address and
  // update-check tasks, which end with the stop signal and are joined with
  // the link's.
  std::optional<reachability::PellarLinkHandle> pellar_link_handle;
  std::shared_ptr<reachability::ReleaseNoticeCell> release_notice = std::make_shared<reachability::ReleaseNoticeCell>();
  std::shared_ptr<reachability::ServerNameCheckService> server_name_check;
  std::unique_ptr<runtime::TaskSet> reachability_tasks;
  // Every saved snapshot, sent by the settings control's snapshot link.
  std::optional<runtime::WatchSender<std::shared_ptr<const settings::OpenNapSettings>>> saved_settings;
  // The background side: the force-enter tables and the tasks of logins,
  // the share sessions they settle, the minimum-share exemption, the
  // statistics sources, and the periodic jobs with the auxiliary-port
  // supervisor (cancelled and joined first at stop; the supervisor ends
  // with the stop signal).
  features::ForceEnterState force_enter;
  std::shared_ptr<background::ForceEnterTaskSpawner> force_enter_tasks;
  std::shared_ptr<features::ShareSettleTable> share_settle;
  std::shared_ptr<features::ShareTrackingTables> share_tracking = std::make_shared<features::ShareTrackingTables>();
  // Opens each session's share session at its first share; absent without
  // a share runtime.
  std::shared_ptr<features::ShareSessionOpener> share_opener;
  std::shared_ptr<features::ServerStatisticsSources> statistics;
  BackgroundTasks background;

  State(runtime::WatchSender<bool> sender, runtime::WatchReceiver<bool> receiver)
      : stop_sender(std::move(sender)), stop(std::move(receiver)) {}
  ~State() {
    if (temp_cleanup.joinable()) temp_cleanup.join();
  }
};

// Writes one line, with its newline, to standard error.
void write_stderr_line(const std::string& line);

}  // namespace brellix::bootstrap
