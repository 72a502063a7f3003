// The OpenNap service of one run: built from the stored settings in a fixed
// order by `start_open_nap_service`, told to stop by
// `signal_open_nap_shutdown` and taken down step by step by
// `stop_open_nap_service`. The parts not built yet (links, guild, background
// tasks, dynamic DNS) are absent here: nothing of them starts.
// Thread-safety: the three lifecycle calls come from the main function's
// task, one after another; the status readers may run on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "persistence/main_database.h"
#include "reachability/service_transport.h"
#include "reachability/release_notice.h"
#include "reachability/server_name_check.h"
#include "reachability/update_check.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "session/context.h"
#include "settings/store/ip_address.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::observability {
struct ActivityCounters;
struct WallopDispatchCounters;
class AuditWriter;
class OperationLog;
class ChannelLogWriter;
}  // namespace brellix::observability

namespace brellix::features {
class ServerStatisticsSources;
}

namespace brellix::registry {
class SessionRegistry;
class LoginAuth;
class UserEgress;
}  // namespace brellix::registry

namespace brellix::channels {
struct ChannelListContext;
}

namespace brellix::settings {
class OpenNapSettingsControl;
}

namespace brellix::listener {
class ListenerRegistry;
struct ListenerStatus;
}  // namespace brellix::listener

namespace brellix::open_nap_tls {
class AdminCertificateState;
struct TlsAcceptorSource;
}  // namespace brellix::open_nap_tls

namespace brellix::session_command {
class CommandExecutor;
}

namespace brellix::pellar_link {
class PellarLink;
}

namespace brellix::reachability {
class DetectedExternalAddress;
class LocalIpv6;
}

namespace brellix::platform {
class RestartRequest;
}

namespace brellix::features {
class LinkedShareQueryService;
class LinkedServersPort;
}

namespace brellix::links {
struct LinkedServerRepository;
class LinkSupervisor;
}

namespace brellix::guild {
class GuildService;
}

namespace brellix::console_channel_view {
class ConsoleSessionCell;
}

namespace brellix::bootstrap {

struct AccessLists;

enum class StartupErrorKind : std::uint8_t {
  HostnameUnavailable = 0,
  FrameCapacityOverflow = 1,
  PersistentSettings = 2,
  RuntimeConfigurationInvalid = 3,
  ObservabilityStartup = 4,
};

struct StartupError {
  StartupErrorKind kind = StartupErrorKind::RuntimeConfigurationInvalid;
  std::string detail;  // PersistentSettings, ObservabilityStartup
};

// "OS hostname is unavailable", "OpenNap frame capacity overflow",
// "OpenNap persistent settings failed: " + detail, "OpenNap runtime
// configuration is invalid", "OpenNap observability startup failed: " + detail.
std::string describe(const StartupError& error);

// One step of the stop sequence: a blocking call that answers the failure's
// text, run on the blocking pool with its own time limit.
struct StopStep {
  std::string word;
  std::function<std::expected<void, std::string>()> run;
  // The word of the failure the call answers, where it differs from the
  // word of the step itself (a step over its limit, or one the pool never
  // ran); empty: `word`.
  std::string error_word = {};
};

struct StopLimits {
  std::chrono::milliseconds per_step{5'000};
  std::chrono::milliseconds whole{30'000};
};

// Runs the steps in order; a failed step writes
// "BRELLIX_SHUTDOWN_DEGRADED <word> error=<text>" (its error word, when it
// has one, for the failure its call answers), a step over its limit
// (or past the whole sequence's) is abandoned with "error=timeout", and the
// steps after it still run. Answers the number of degraded steps.
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<std::size_t> run_stop_steps(std::vector<StopStep> steps, runtime::BlockingPool& pool,
                                               // kept alive by: the scheduler or the test that owns the clock
                                               runtime::Clock& clock, StopLimits limits = {});

// The stop step of the session cleanup: the retry worker ends and the
// totals of every terminal still registered are saved. A step that does not
// end in time is "cleanup-worker-join"; a save that fails is
// "transfer-totals-save".
StopStep session_cleanup_stop_step(std::shared_ptr<registry::SessionRegistry> registry);

struct ServiceInputs {
  boost::asio::any_io_executor executor;
  runtime::Clock* clock = nullptr;
  runtime::BlockingPool* pool = nullptr;
  persistence::MainDatabase database;
  std::filesystem::path data_root;
  std::size_t processors = 1;
  // The name a first run stores as the server's name; empty: the host name.
  std::string first_run_server_name;
  // The command executor; absent: the executor of the commands.
  std::shared_ptr<session_command::CommandExecutor> executor_override;
  // Where the per-run store folder goes; empty: the system's temporary folder.
  std::filesystem::path temp_directory;
  // The process's restart request, for the restart command; absent: the
  // command answers that the operation is unavailable.
  std::shared_ptr<platform::RestartRequest> restart;
  // The worker contexts client connections are spread over; null: they run
  // on `executor`.
  std::shared_ptr<runtime::ExecutorRing> workers;
  // The linked-server store with its link-settings publisher, as serve
  // creates it; absent: the service makes one over `database` whose
  // publisher starts from the link settings' defaults.
  std::shared_ptr<const links::LinkedServerRepository> linked_servers;
  // The dynamic-DNS link's transport, as process entry chose it (HTTPS, or
  // offline); absent: the service runs no dynamic-DNS link.
  std::optional<reachability::PellarLinkHandle> pellar_link_handle;
  // The administration certificate state whose issued certificates the
  // client listener prefers (the certificate lifecycle fills it); absent:
  // an empty one of the service's own.
  std::shared_ptr<open_nap_tls::AdminCertificateState> admin_certificates;
  // The runtime itself, for blocking-pool jobs that await a task (a channel
  // clear's link parts); none: those reach no link.
  runtime::Scheduler* scheduler = nullptr;
  // How long after the start the dynamic-DNS link's first address update
  // runs; shorter only where a test over the built program asks.
  std::chrono::seconds first_pellar_update{30};
  // How old a server link must be before requests and searches go over it;
  // shorter only where a test over the built program asks.
  std::chrono::seconds link_request_quiet_time{60};
  // The longest period of the statistics push, whatever the settings say
  // (the longest they allow, so none is shortened); shorter only where a
  // test over the built program asks.
  std::chrono::seconds stats_push_longest{300};
  // The host reboot, for the reboot command: a blocking job (it checkpoints
  // the database and runs the reboot command) started on `pool`; absent:
  // the reboot's trigger is refused.
  std::function<void()> host_reboot = nullptr;
  // The link side transfer brokering and the linked queries reach, held
  // weakly; absent: the server links' own. A test gives one that records.
  std::shared_ptr<features::LinkedServersPort> brokering_links = nullptr;
};

// What the reachability tasks need beyond the service's own state.
struct ReachabilityInputs {
  persistence::MainDatabase database;
  // The update check's fetch as process entry chose it; none: offline, the
  // task never connects and the notice stays empty.
  std::optional<reachability::UpdateFetch> update_fetch;
  // The server-name check's resolver; empty: the system resolver.
  reachability::HostResolver host_resolver;
  // How long after the start the first external-address detection and the
  // first update check run; shorter only where a test over the built
  // program asks.
  std::chrono::seconds first_check{30};
};

class OpenNapService {
 public:
  struct State;
  OpenNapService() = default;  // holds nothing; for result slots
  explicit OpenNapService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const settings::OpenNapSettingsRecord& settings() const;
  // The configured endpoints in order, each with its listener's state.
  std::vector<listener::ListenerStatus> listener_statuses() const;
  std::string listener_status_json() const;

  // The service's activity counters and wallop dispatch counters.
  std::shared_ptr<observability::ActivityCounters> activity() const;
  std::shared_ptr<observability::WallopDispatchCounters> wallop_counters() const;
  // The figures of the server-statistics commands (share totals, the
  // configured maximum of users); null before the commands exist.
  std::shared_ptr<features::ServerStatisticsSources> statistics_sources() const;

  // The shared services the command runtime is built from. A writer that
  // could not start is null; `channels` lives as long as the service.
  struct Services {
    std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
    std::shared_ptr<registry::SessionRegistry> registry;
    std::shared_ptr<registry::LoginAuth> login_auth;
    std::shared_ptr<observability::AuditWriter> audit_writer;
    std::shared_ptr<observability::OperationLog> operation_log;
    std::shared_ptr<observability::ChannelLogWriter> channel_log;
    const channels::ChannelListContext* channels = nullptr;
    // What a login reads: the last published settings and the identity text.
    session::LoginSettingsSource login_settings;
    // User egress over the registry and the remote-user table.
    std::shared_ptr<registry::UserEgress> egress;
    // The listener's command executor and the operator console's instance.
    std::shared_ptr<session_command::CommandExecutor> network_executor;
    std::shared_ptr<session_command::CommandExecutor> console_executor;
    // Searches and browses across links: what the link supervisor hands
    // relayed requests, answers and link loss to; null once stopped.
    std::shared_ptr<features::LinkedShareQueryService> linked_queries;
    // The operator-notice switch `wallopServerBans` that ban announcements
    // read: stored at start, then what the save with operator notices writes.
    std::shared_ptr<std::atomic<bool>> operator_notices;
    // The linked-server store the executor's commands and the legacy link
    // variables use, for the administration's shared services.
    std::shared_ptr<const links::LinkedServerRepository> linked_servers;
    // The console user's session and its channel view (what the console is
    // sent, as events).
    std::shared_ptr<console_channel_view::ConsoleSessionCell> console;
    // The commands' runtime (database, registry, egress, settings), for the
    // administration's management backend; empty before the commands exist.
    features::CommandRuntime command_runtime;
    // The running listeners (owned by the service), for the listener
    // settings page; null before they exist.
    std::shared_ptr<listener::ListenerRegistry> listeners;
    // The lists the commands check, for the list settings pages; null before
    // the commands exist.
    std::shared_ptr<const AccessLists> lists;
    // The dynamic-DNS link (null when none runs), the external IPv4 address
    // and the IPv6 standing it shares with the administration.
    std::shared_ptr<pellar_link::PellarLink> pellar_link;
    std::shared_ptr<reachability::DetectedExternalAddress> external_address;
    std::shared_ptr<reachability::LocalIpv6> local_ipv6;
    // The dynamic-DNS transport with its port-check window (absent without
    // a link), the update notice and the server-name check.
    std::optional<reachability::PellarLinkHandle> pellar_link_handle;
    std::shared_ptr<reachability::ReleaseNoticeCell> release_notice;
    std::shared_ptr<reachability::ServerNameCheckService> server_name_check;
    // The server links (null before the commands exist).
    std::shared_ptr<links::LinkSupervisor> link_supervisor;
    // The guild peering service (null until the registry and the channels run).
    std::shared_ptr<guild::GuildService> guild;
  };
  Services services() const;

  State& state() { return *state_; }

  // A receiver of every saved settings snapshot, starting with the one the
  // service started from.
  runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>> saved_settings() const;

 private:
  std::shared_ptr<State> state_;
};

runtime::Awaitable<std::expected<OpenNapService, StartupError>> start_open_nap_service(ServiceInputs inputs);

// Builds the server-name check and starts, 30 s from now, the
// external-address task (over the dynamic-DNS transport, when a link runs)
// and the update-check task; both end with the service's stop and are
// joined by stop_open_nap_service.
void start_reachability_tasks(OpenNapService& service, ReachabilityInputs inputs);

// Brings the console user up when it is not, and registers its session key
// with the channel registry ("BRELLIX_CONSOLE_CHANNEL_DEGRADED activate
// error=" when either fails). Start-up runs it; a console rename runs it
// again for the new key.
void activate_console_session(OpenNapService& service);

// Sets the service's stop signal and every listener's.
void signal_open_nap_shutdown(OpenNapService& service);

// Waits for the listeners and their sessions, then runs the stop steps.
// Answers the share runtime worker's failure code, or none.
// kept alive by: the server task, which owns the service and awaits its stop
runtime::Awaitable<std::optional<std::string>> stop_open_nap_service(OpenNapService& service,
                                                                     StopLimits limits = {});

// Advances the six minute histories every `minute` (60 s as the server
// runs it; the first tick at once does nothing), until cancelled.
// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<void> activity_tick_task(runtime::Clock& clock,
                                            std::shared_ptr<observability::ActivityCounters> activity,
                                            std::chrono::seconds minute = std::chrono::seconds(60));

}  // namespace brellix::bootstrap
