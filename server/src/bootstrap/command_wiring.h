// The command side of the OpenNap service: the lists that restrict names,
// passwords and shared file names, the remote-user table and user egress,
// the command runtime over the services the bootstrap started, the share
// query gate with its local search task, and the two executor instances
// (the listener's and the operator console's).
// Built once by `start_open_nap_service` on its own task; afterwards the
// parts are shared, read-only handles (each service locks for itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/search/hash_query.h"
#include "features/search/query_gate.h"
#include "persistence/accounts/deny_lists.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/main_database.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "registry/user_egress.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "settings/store/open_nap_settings.h"
#include "shares/share_store.h"
#include "support/shared_handle.h"

namespace brellix::observability {
struct ActivityCounters;
}
namespace brellix::runtime {
class TaskSet;
}
namespace brellix::session_command {
class CommandExecutor;
}
namespace brellix::features {
struct ExecutorServices;
}

namespace brellix::bootstrap {

// The three operator-maintained lists, each loaded once at start; a list
// that cannot be read is an empty one (with its degraded line).
struct AccessLists {
  persistence::PasswordDenyList passwords;
  persistence::UserIdBlacklist user_ids;
  persistence::FilenameBlockList filenames;
};

// Blocking (one read per list). Writes "BRELLIX_PASSWORD_DENYLIST_DEGRADED
// load error=...", "BRELLIX_USER_ID_BLACKLIST_DEGRADED load error=..." or
// "BRELLIX_FILENAME_BLOCKLIST_DEGRADED load error=..." for a list that
// could not be loaded. The file-name list's switch follows the settings.
AccessLists load_access_lists(const persistence::MainDatabase& database, const settings::OpenNapSettings& settings);

// Blocking. "BRELLIX_IPV6_SHAPED_USERNAMES count=<n> names=<a,b>" when
// registered names look like IPv6 addresses, or
// "BRELLIX_IPV6_SHAPED_USERNAMES_DEGRADED error=..." when the read failed.
void log_ipv6_shaped_usernames(const persistence::MainDatabase& database);

// What the command side is wired from: built in one designated initializer,
// so a required member left out does not compile. The optional member, the
// operation log and the weak relay are what a run may lack, and say when.
struct CommandWiringInputs {
  boost::asio::any_io_executor executor;
  runtime::Clock& clock;
  runtime::BlockingPool& pool;
  persistence::MainDatabase database;
  const settings::OpenNapSettings& settings;
  support::SharedHandle<settings::OpenNapSettingsControl> settings_control;
  support::SharedHandle<registry::SessionRegistry> registry;
  // The run's users of linked servers, made over the registry's admission
  // lock before the statistics sources that read it.
  support::SharedHandle<registry::RemoteUserTable> remote_users;
  support::SharedHandle<registry::LoginAuth> login_auth;
  // Empty when the operation log could not start (the run has no folder).
  observability::OperationRecorder operation_log;
  channels::ChannelContext channels;
  // Absent: the run has no share store (searches answer with end frames).
  std::optional<shares::ShareStore> share_store;
  support::SharedHandle<observability::ActivityCounters> activity;
  AccessLists lists;
  // The server name as published.
  support::SharedHandle<features::ServerIdentityCell> identity;
  // The operator-notice switch `wallopServerBans`.
  support::SharedHandle<std::atomic<bool>> wallop_server_bans;
  // The guild peering service and the features' port to it.
  support::SharedHandle<features::GuildService> guild_service;
  support::SharedHandle<features::GuildPort> guild_directory;
  // The server links' relay for the commands, held weakly (the links hold
  // the command side); empty once the links are gone.
  std::weak_ptr<features::LinkedServersPort> link_relay;
};

struct CommandWiring;
// Builds the executors' services from the built wiring (its switches
// included), before the executors are made.
using ExecutorServicesBuilder = std::function<features::ExecutorServices(const CommandWiring&)>;

// The server's own name and link speed as the link-speed query (600)
// answers them for the server's name; the user egress holds the receiving
// ends, the live settings send each saved value here.
struct ServerSpeedIdentity {
  runtime::WatchSender<std::string> name;
  runtime::WatchSender<std::uint64_t> speed;
};

struct CommandWiring {
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  std::shared_ptr<registry::UserEgress> egress;
  std::shared_ptr<ServerSpeedIdentity> server_identity;
  AccessLists lists;
  features::CommandRuntime runtime;
  features::ShareQueryGate query_gate;
  // The gate's starter over this run's share store, which also runs the hash
  // finds (9274); absent without a share store.
  std::shared_ptr<features::LocalShareQueryStarter> local_starter;
  // The search and browse tasks the gate starts; cancelled with the set.
  std::unique_ptr<runtime::TaskSet> query_tasks;
  std::shared_ptr<std::atomic<bool>> remember_recent_addresses;
  // The user-id blacklist's switch: the list is consulted only while on.
  std::shared_ptr<std::atomic<bool>> user_id_blacklist_enabled;
  std::shared_ptr<std::atomic<bool>> prevent_shouting;
  // The NickServ self-registration switch (`allowRegister`).
  std::shared_ptr<std::atomic<bool>> allow_register;
  // `listallForUsers`: Users who ask for the full channel list get it.
  std::shared_ptr<std::atomic<bool>> list_all_for_users;
  // `blockAllowShare` and `blockAllowShareAdmins` (">admin blocked").
  std::shared_ptr<std::atomic<bool>> block_allow_share;
  std::shared_ptr<std::atomic<bool>> block_allow_share_admins;
  // `maxIgnoreListEntries` and `maxHotlistEntries` (0: no limit).
  std::shared_ptr<std::atomic<std::uint16_t>> max_ignore_list_entries;
  std::shared_ptr<std::atomic<std::uint16_t>> max_hotlist_entries;
  std::shared_ptr<session_command::CommandExecutor> network_executor;
  std::shared_ptr<session_command::CommandExecutor> console_executor;

  CommandWiring();
  ~CommandWiring();
  CommandWiring(CommandWiring&&) noexcept;
};

CommandWiring wire_command_services(CommandWiringInputs inputs, const ExecutorServicesBuilder& build);

}  // namespace brellix::bootstrap
