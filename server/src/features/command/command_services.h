// What the query, transfer and server commands of the executor ask of services
// that other subsystems install: the client-message handler, the transfer
// brokering context and its gates, the force-enter state, the share totals,
// the legacy variables and the process entry. Each slot
// may be empty; a command whose service is absent takes its "not available"
// path, which each command's comment names. Filled once when the executor is
// made; read-only afterwards, so safe from every command task.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "runtime/select.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"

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
  // Absent: the command gets the empty form of its reply.
  std::shared_ptr<const ShareStepServices> share_step;
  // Transfer requests, queue limits and direct browses. Absent: the request is answered with nothing.
  std::shared_ptr<const features::BrokeringContext> brokering;
  std::shared_ptr<const features::TransferGates> transfer_gates;
  // The sessions still registering their initial share list.
  std::shared_ptr<const features::ForceEnterState> force_enter;
  // What a user's live terminals share (the download point check).
  std::shared_ptr<features::ShareTotalsReader> share_totals;
  // Share totals, linked-server totals and peaks (statistics and MOTD).
  std::shared_ptr<features::ServerStatisticsSources> statistics;
  // 810: the legacy variables and the pool their storage work runs on.
  std::shared_ptr<const settings::LegacyConfigContext> legacy_config;
  // Also where the consent replies of private messages and the consent
  // check of channel text run.
  runtime::BlockingPool* blocking_pool = nullptr;
  // Restart (800, 8104) and host reboot (8128). Absent: "This server operation is currently unavailable."
  std::shared_ptr<ProcessControl> process;
  // `maxIgnoreListEntries` as the server runs it (0: no limit); absent: 32.
  std::shared_ptr<const std::atomic<std::uint16_t>> max_ignore_list_entries;
  // 8105 to 8107: the run-time filename block rules. Absent: not available.
  std::shared_ptr<const persistence::FilenameBlockList> filename_rules;
  // `maxHotlistEntries` as the server runs it (0: no limit); absent: 32.
  std::shared_ptr<const std::atomic<std::uint16_t>> max_hotlist_entries;
  // 205 to anyone but a service pseudo-user: the membership gate, friend
  // check, queue-request limiter and copies of the private message. Absent:
  // the command gets the empty form of its reply.
  std::shared_ptr<features::PrivateMessageServices> private_messages;
  // Delivery to users of linked servers and guild peers; absent: local
  // users only.
  std::shared_ptr<features::RemoteUserDelivery> remote_users;
  // The link side of a ghost kill: its wallop and the user-offline notice
  // (8014) of the user who went; absent: nothing is relayed.
  std::shared_ptr<features::LinkedServersPort> links;
  // Unix seconds at which this runtime started (uptime, console whois).
  std::uint64_t start_time = 0;
  // The linked-server store: 8125 sets every link password through it,
  // ">server list" and ">admin debug" read it. Absent: 8125 answers
  // nothing, the list is empty and the count 0.
  std::shared_ptr<const links::LinkedServerRepository> linked_servers;
};

}  // namespace brellix::features
