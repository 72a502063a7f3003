// The command runtime: the record of shared services and small values that
// every command task works on. Each command source (an OpenNap listener's
// dispatch, the operator console) owns one; every command task gets its
// own clone and drops it when the task ends. A clone only takes new
// references and copies the few small texts, so it never touches a service.
//
// Nothing in the runtime is changed by a command: every change goes through
// the services it points to, each with its own lock. Clones are taken on any
// thread without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/guild_port.h"
#include "observability/operation_log.h"
#include "registry/login_auth.h"
#include "registry/user_egress.h"
#include "runtime/queue.h"
#include "settings/settings_enums.h"
#include "settings/store/live_protocol_locale.h"

namespace brellix::persistence {
struct MainDatabase;
}
namespace brellix::settings {
class OpenNapSettingsControl;
}
namespace brellix::shares {
class ShareStore;
}

namespace brellix::features {

class GuildService;
class LinkedServersPort;
class LiveUserChanges;
class OfflineWriteWindow;
struct ResolvedAddressCache;

// True when the list holds the text (a poisoned list holds nothing).
using DenyListCheck = std::shared_ptr<const std::function<bool(std::string_view)>>;

// The server's name as the last published settings give it; the runtime
// bootstrap's settings consumer sets it, and every runtime taken after a
// change carries the new name (see clone_command_runtime).
// Lock: `mutex_` guards `name_`; `version_` grows by one per change, so a
// holder can tell cheaply whether its copy is still current.
class ServerIdentityCell {
 public:
  explicit ServerIdentityCell(std::string name) : name_(std::move(name)) {}
  // A name equal to the held one changes nothing.
  void set(std::string name);
  std::string name() const;
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::atomic<std::uint64_t> version_{0};
};

struct CommandRuntime {
  // Event port: every admin.action record and operation event of a command
  // goes through it; absent when the run has no operation log.
  observability::OperationRecorder operation_log;
  // The name under which the server itself acts.
  std::string server_name;
  // The short name the server shows in some replies ("[{server_alias}] ...").
  std::string server_alias;
  // Where the two texts above follow the published settings; absent keeps
  // them as built.
  std::shared_ptr<ServerIdentityCell> identity;
  // Every lookup, snapshot and recipient list of a command.
  std::shared_ptr<registry::SessionRegistry> registry;
  // User egress (the registry's `UserEgress`): routes to terminals and links.
  std::shared_ptr<registry::UserEgress> egress;
  // Settings cells: the console user's name, the level display names and
  // the minimum password length.
  std::shared_ptr<settings::OpenNapSettingsControl> settings;
  // Login authentication: its store gate is the worker limit of every
  // blocking account operation.
  std::shared_ptr<registry::LoginAuth> login_auth;
  std::shared_ptr<const persistence::MainDatabase> database;
  // The server-link side, given when the runtime is built; empty when the
  // run has no links. Weak: the links' own handlers hold runtimes, and the
  // links' owner holds the relay.
  std::weak_ptr<LinkedServersPort> link_relay;
  // The changes of live state that privileged operations make.
  std::shared_ptr<LiveUserChanges> live_changes;
  // The password deny list, present while its rule is on: exact matches.
  DenyListCheck password_deny_list;
  // The user-id deny list: whether a name holds one of its fragments; it
  // answers false while the list's switch is off. Absent: no list.
  DenyListCheck user_id_deny_list;
  // The operator-notice switch `wallopServerBans`; absent counts as on.
  std::shared_ptr<std::atomic<bool>> wallop_server_bans;
  // The access rules (absent: no rule store configured) and the addresses
  // that their host names resolved to.
  std::shared_ptr<const persistence::MainDatabase> access_rules;
  std::shared_ptr<ResolvedAddressCache> resolved_rule_addresses;
  // The guild group: both members or neither (with_service_group,
  // features/command/runtime_steps.h). The guild port: absent while the server takes
  // no part in a guild.
  std::shared_ptr<GuildPort> guild;
  // The guild peering service: presence, peer table and relays; absent
  // while no guild service runs.
  std::shared_ptr<GuildService> guild_service;
  // The per-sender minute window of offline-message writes, shared by every
  // clone; `build` makes one when none was given.
  std::shared_ptr<OfflineWriteWindow> offline_writes;
  // The per-run share store; absent when the run has none.
  std::shared_ptr<const shares::ShareStore> share_store;
  // Lines for an observer of this runtime (the operator console); absent
  // when nobody reads them.
  mutable std::optional<runtime::UnboundedSender<std::string>> reply_lines;
  // The language of the texts commands render: the running server's follows
  // the published settings.
  settings::LiveProtocolLocale locale = settings::ProtocolLocale::JaJp;
  // The largest payload of any frame a command builds (1 to 65,535).
  std::uint64_t max_payload = 8192;
};

// The deep clone: new references, copied texts; the server name and alias
// as the identity cell holds them now.
CommandRuntime clone_command_runtime(const CommandRuntime& runtime);

// The console user's name; empty when the cell is poisoned or absent.
std::string read_console_name(const CommandRuntime& runtime);

// The link relay when the runtime has one and it is alive.
std::shared_ptr<LinkedServersPort> read_link_relay(const CommandRuntime& runtime);

// The listener's delivery: its session registry and the delivery itself
// become the runtime's registry and egress pair, releasing the pair held.
CommandRuntime with_listener_delivery(CommandRuntime runtime, std::shared_ptr<registry::UserEgress> delivery);
// The run's share store replaces the handle the runtime held (absent: the
// run has none).
CommandRuntime with_shared_handle(CommandRuntime runtime, std::shared_ptr<const shares::ShareStore> store);

// Builds a runtime step by step (the bootstrap and tests). Each step replaces
// its members and answers the builder; the delivery pair and the share store
// come afterwards through the steps above.
class CommandRuntimeBuilder {
 public:
  CommandRuntimeBuilder& server_name(std::string name);
  CommandRuntimeBuilder& server_alias(std::string alias);
  CommandRuntimeBuilder& identity(std::shared_ptr<ServerIdentityCell> cell);
  CommandRuntimeBuilder& operator_notices(std::shared_ptr<std::atomic<bool>> wallop_server_bans);
  CommandRuntimeBuilder& settings(std::shared_ptr<settings::OpenNapSettingsControl> settings);
  CommandRuntimeBuilder& operation_log(observability::OperationRecorder log);
  CommandRuntimeBuilder& accounts(std::shared_ptr<registry::LoginAuth> login_auth,
                                  std::shared_ptr<const persistence::MainDatabase> database);
  CommandRuntimeBuilder& live_changes(std::shared_ptr<LiveUserChanges> changes);
  CommandRuntimeBuilder& password_deny_list(DenyListCheck check);
  CommandRuntimeBuilder& user_id_deny_list(DenyListCheck check);
  CommandRuntimeBuilder& locale(settings::LiveProtocolLocale locale);
  CommandRuntimeBuilder& max_payload(std::uint64_t limit);
  CommandRuntimeBuilder& link_relay(std::weak_ptr<LinkedServersPort> relay);
  // A runtime without an offline write window gets a new window.
  CommandRuntime build() const;

 private:
  CommandRuntime runtime_;
};

}  // namespace brellix::features
