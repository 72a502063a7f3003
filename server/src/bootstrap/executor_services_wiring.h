// The services the executor's commands take beside the command runtime, built
// from what the OpenNap service started: the share sessions of logins, the
// share-list traffic with its searches, the channel commands' store and policy,
// transfer brokering, the legacy server variables and the process control
// of the restart command.
// Built once at start-up; each handle is shared and locks for itself.
#pragma once

#include <atomic>
#include <chrono>

#include <functional>
#include <memory>

#include "bootstrap/background_wiring.h"
#include "bootstrap/command_wiring.h"
#include "channels/channel_operations.h"
#include "features/command/command_executor.h"
#include "features/sharing/share_opening.h"
#include "features/sharing/share_settle.h"
#include "links/store/linked_servers.h"
#include "reachability/external_address.h"
#include "shares/share_runtime.h"
#include "support/shared_handle.h"

namespace brellix::observability {
class AuditWriter;
struct WallopDispatchCounters;
}  // namespace brellix::observability
namespace brellix::platform {
class RestartRequest;
}
namespace brellix::features {
class GuildPort;
class LinkedServersPort;
class RemoteUserDelivery;
struct BrokeringContext;
class LinkedShareQueryService;
}
namespace brellix::features {
class ServerStatisticsSources;
}

namespace brellix::bootstrap {

// The restart and reboot commands' side of the process entry; null without
// a restart request: unavailable. The reboot runs `host_reboot` on `pool`;
// without one it is refused.
std::shared_ptr<features::ProcessControl> make_process_control(std::shared_ptr<platform::RestartRequest> restart,
                                                               std::function<void()> host_reboot,
                                                               runtime::BlockingPool* pool);

struct ExecutorWiringInputs {
  const settings::OpenNapSettings* settings = nullptr;
  std::shared_ptr<settings::OpenNapSettingsControl> settings_control;
  const channels::ChannelListContext* channels = nullptr;
  std::shared_ptr<shares::ShareRuntime> share_runtime;
  std::optional<shares::ShareStore> share_store;
  std::shared_ptr<observability::ActivityCounters> activity;
  std::shared_ptr<features::ProcessControl> process;
  runtime::BlockingPool* pool = nullptr;
  runtime::Clock* clock = nullptr;
  std::uint64_t start_time = 0;
  // Where a login refused for admitting registered users only is recorded:
  // the audit writer and the operators' wallop counts. Absent audit: a
  // closed audit queue; absent counters: no wallop.
  std::shared_ptr<observability::AuditWriter> audit;
  // The guild as brokering reaches it; none: no guild.
  std::shared_ptr<features::GuildPort> brokering_guild;
  // The server links as brokering reaches them; empty: no links.
  std::weak_ptr<features::LinkedServersPort> brokering_links;
  std::shared_ptr<observability::WallopDispatchCounters> wallop_counters;
  // The server-statistics figures (required).
  std::shared_ptr<features::ServerStatisticsSources> statistics;
  // The linked-server store: 8125, ">server list", ">admin debug" and the
  // six legacy link variables (required).
  std::shared_ptr<const links::LinkedServerRepository> linked_servers;
  // Set when the link settings could not be read at start: every registered
  // login is refused while it is set.
  std::shared_ptr<const std::atomic<bool>> login_gate_closed;
  // The detected external IPv4 address the logins' local-to-global rule
  // reads; absent: unknown (0).
  std::shared_ptr<const reachability::DetectedExternalAddress> external_address;
  // The force-enter tables the commands share with the force-enter tasks; absent:
  // tables of their own.
  std::optional<features::ForceEnterState> force_enter;
  // Each login's force-enter task, and the share sessions it settles;
  // absent: no settling starts.
  std::shared_ptr<features::ForceEnterLoginTasks> force_enter_tasks;
  std::shared_ptr<features::ShareSettleTable> share_settle;
  // The minimum-share exemption's tables, shared with the sweep; absent:
  // tables of their own.
  std::shared_ptr<features::ShareTrackingTables> share_tracking;
  // What opens the sessions' share sessions, the one every session's share
  // side holds too; absent with a share runtime: one over the runtime, the
  // settle table and the tracking tables above.
  std::shared_ptr<features::ShareSessionOpener> share_opener;
  // Transfer brokering's context, made by `make_brokering_context` once the
  // command runtime exists.
  std::shared_ptr<const features::BrokeringContext> brokering;
  // The linked share query service, held weakly; empty: every search and
  // browse stays local.
  std::weak_ptr<features::LinkedShareQueryService> linked_queries;
};

// How long a session's spooled share changes wait for quiet before a flush:
// the force-enter settle time, at least a second.
std::chrono::seconds share_flush_delay(const settings::OpenNapSettings& settings);

// Transfer brokering's context over the command runtime of `wiring`, the
// share store and the guild and links of `inputs`.
features::BrokeringContext make_brokering_context(const CommandWiring& wiring, const ExecutorWiringInputs& inputs);

// The link side as the commands reach it, made before them (the links'
// front): delivery to users of linked servers, and the links themselves.
struct CommandLinks {
  support::SharedHandle<features::RemoteUserDelivery> remote_delivery;
  support::SharedHandle<features::LinkedServersPort> links;
};

// The command, channel and login services of the executors. `inputs` must
// carry the settings, the channels, the pool, the statistics, the
// brokering context and the linked-server store.
features::ExecutorServices wire_executor_services(const CommandWiring& wiring, const ExecutorWiringInputs& inputs,
                                                  CommandLinks links);

}  // namespace brellix::bootstrap
