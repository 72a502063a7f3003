// The services the executor's commands take beside the command runtime, built
// from what the OpenNap service started: the share sessions of logins, the
// share-list traffic with its searches, the channel commands' store and policy,
// transfer brokering, the legacy server variables and the process control
// of the restart command.
// Built once at start-up; each handle is shared and locks for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <functional>
#include <memory>
#include <optional>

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

// The restart and reboot commands' side of the process entry; none without
// a restart request: unavailable. The reboot runs `host_reboot` on `pool`;
// without one it is refused.
std::optional<support::SharedHandle<features::ProcessControl>> make_process_control(
    std::shared_ptr<platform::RestartRequest> restart, std::function<void()> host_reboot, runtime::BlockingPool* pool);

// What the commands are wired from: built in one designated initializer, so
// a required member left out does not compile. Each `std::optional` member,
// and each weak one, is a service that may be absent at serve, and says when.
struct ExecutorWiringInputs {
  const settings::OpenNapSettings& settings;
  support::SharedHandle<settings::OpenNapSettingsControl> settings_control;
  const channels::ChannelListContext& channels;
  // Absent without a share writer (the share store did not open).
  std::optional<support::SharedHandle<shares::ShareRuntime>> share_runtime;
  std::optional<shares::ShareStore> share_store;
  support::SharedHandle<observability::ActivityCounters> activity;
  // Absent without a restart request: the restart commands are unavailable.
  std::optional<support::SharedHandle<features::ProcessControl>> process;
  runtime::BlockingPool& pool;
  runtime::Clock& clock;
  std::uint64_t start_time;
  // Where a login refused for admitting registered users only is recorded:
  // the audit writer and the operators' wallop counts.
  support::SharedHandle<observability::AuditWriter> audit;
  // The guild as brokering reaches it.
  support::SharedHandle<features::GuildPort> brokering_guild;
  // The server links as brokering reaches them; empty: no links.
  std::weak_ptr<features::LinkedServersPort> brokering_links;
  support::SharedHandle<observability::WallopDispatchCounters> wallop_counters;
  // The server-statistics figures.
  support::SharedHandle<features::ServerStatisticsSources> statistics;
  // The linked-server store: 8125, ">server list", ">admin debug" and the
  // six legacy link variables.
  support::SharedHandle<const links::LinkedServerRepository> linked_servers;
  // Set when the link settings could not be read at start: every registered
  // login is refused while it is set.
  support::SharedHandle<const std::atomic<bool>> login_gate_closed;
  // The detected external IPv4 address the logins' local-to-global rule reads.
  support::SharedHandle<const reachability::DetectedExternalAddress> external_address;
  // The force-enter tables the commands share with the force-enter tasks.
  features::ForceEnterState force_enter;
  // Each login's force-enter task, and the share sessions it settles.
  support::SharedHandle<features::ForceEnterLoginTasks> force_enter_tasks;
  support::SharedHandle<features::ShareSettleTable> share_settle;
  // The minimum-share exemption's tables, shared with the sweep.
  support::SharedHandle<features::ShareTrackingTables> share_tracking;
  // What opens the sessions' share sessions, the one every session's share
  // side holds too; absent exactly when there is no share runtime.
  std::optional<support::SharedHandle<features::ShareSessionOpener>> share_opener;
};

// What the commands reach that is made over the built command runtime:
// transfer brokering's context (made by `make_brokering_context`) and the
// linked share query service, held weakly (empty: every search and browse
// stays local).
struct CommandReach {
  support::SharedHandle<const features::BrokeringContext> brokering;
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

// The command, channel and login services of the executors.
features::ExecutorServices wire_executor_services(const CommandWiring& wiring, const ExecutorWiringInputs& inputs,
                                                  CommandLinks links, CommandReach reach);

}  // namespace brellix::bootstrap
