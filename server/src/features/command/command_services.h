// What the query, transfer and server commands of the executor ask of services
// that other subsystems build: the share step, the transfer brokering context
// and its gates, the force-enter state, the share totals, the statistics, the
// legacy variables, the filename block rules, the private-message services,
// delivery to users of linked servers, the link side and the linked-server
// store. Every service a command calls is a handle given when the bundle is
// made, so a bundle without one does not compile; the two that may be absent
// say why in their type. Built once by bootstrap before the executors;
// read-only afterwards, so safe from every command task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"
#include "support/shared_handle.h"

namespace brellix::features {
struct BrokeringContext;
struct TransferGates;
}  // namespace brellix::features
namespace brellix::features {
struct ForceEnterState;
struct ShareStepServices;
}
namespace brellix::features {
class ShareTotalsReader;
class ServerStatisticsSources;
class PrivateMessageServices;
class RemoteUserDelivery;
class LinkedServersPort;
}  // namespace brellix::features
namespace brellix::links {
struct LinkedServerRepository;
}
namespace brellix::persistence {
struct FilenameBlockList;
}
namespace brellix::runtime {
class BlockingPool;
}
namespace brellix::settings {
struct LegacyConfigContext;
}

namespace brellix::features {

// The process entry's side of the restart and reboot commands.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts the restarting stop; false when a stop is already under way.
  virtual bool request_restart() = 0;
  // Starts the host's reboot in the background, which reports its own
  // failure; false when it cannot be started.
  virtual bool request_host_reboot() = 0;
};

struct CommandServices {
  // Share messages, searches and browses, forwarded whole to the share step
  // (features/sharing/share_step.h), which ends the command with its reply.
  support::SharedHandle<const ShareStepServices> share_step;
  // Transfer requests, queue limits and direct browses.
  support::SharedHandle<const features::BrokeringContext> brokering;
  support::SharedHandle<const features::TransferGates> transfer_gates;
  // The sessions still registering their initial share list.
  support::SharedHandle<const features::ForceEnterState> force_enter;
  // What a user's live terminals share (the download point check); absent
  // when the run's share store could not be opened, where nothing is shared
  // and the check counts no files.
  std::optional<support::SharedHandle<features::ShareTotalsReader>> share_totals;
  // Share totals, linked-server totals, traffic and peaks (statistics and MOTD).
  support::SharedHandle<features::ServerStatisticsSources> statistics;
  // 810: the legacy variables.
  support::SharedHandle<const settings::LegacyConfigContext> legacy_config;
  // Where the legacy variables' storage work, the consent replies of private
  // messages and the consent check of channel text run.
  std::reference_wrapper<runtime::BlockingPool> blocking_pool;
  // Restart (800, 8104) and host reboot (8128); absent when the service runs
  // inside a program without a process entry to restart, where both do
  // nothing.
  std::optional<support::SharedHandle<ProcessControl>> process;
  // `maxIgnoreListEntries` as the server runs it (0: no limit).
  support::SharedHandle<const std::atomic<std::uint16_t>> max_ignore_list_entries;
  // 8105 to 8107: the run-time filename block rules (the list exists whether
  // or not its matching is switched on).
  support::SharedHandle<const persistence::FilenameBlockList> filename_rules;
  // `maxHotlistEntries` as the server runs it (0: no limit).
  support::SharedHandle<const std::atomic<std::uint16_t>> max_hotlist_entries;
  // 205 to anyone but a service pseudo-user: the membership gate, friend
  // check, queue-request limiter and copies of the private message.
  support::SharedHandle<features::PrivateMessageServices> private_messages;
  // Delivery to users of linked servers and guild peers.
  support::SharedHandle<features::RemoteUserDelivery> remote_users;
  // The link side: a ghost kill's wallop and user-offline notice (8014), and
  // the server list ">admin debug" counts.
  support::SharedHandle<features::LinkedServersPort> links;
  // The linked-server store: 8125 sets every link password through it,
  // ">server list" and ">admin debug" read it.
  support::SharedHandle<const links::LinkedServerRepository> linked_servers;
  // Unix seconds at which this runtime started (uptime, console whois).
  std::uint64_t start_time = 0;
};

}  // namespace brellix::features
