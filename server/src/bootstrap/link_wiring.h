// Serve's server links: the link-settings start-up step, the supervisor
// with its relayed-message handler, and the objects through which the rest
// of the server reaches the links (the lifecycle task's publications,
// delivery to users of linked servers, brokering's links, the command
// runtime's link relay, the administration's hooks and live link states).
// The links and the commands need each other: the link runtime and the
// objects over it come first (prepare_server_links) and are handed to the
// command side when it is built; supervision, whose relayed-message handler
// runs commands, starts on that runtime afterwards (start_server_links).
// Built once during start-up, before the listeners run; every object here is
// safe from any task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/links/linked_server_routes.h"
#include "bootstrap/background_wiring.h"
#include "bootstrap/user_lifecycle.h"
#include "features/channels/channel_services.h"
#include "features/command/command_runtime.h"
#include "features/command/guild_port.h"
#include "features/command/handler_services.h"
#include "features/command/text_command_links.h"
#include "features/login/login_services.h"
#include "features/command/brokering_context.h"
#include "features/transfer/p2p_transfer.h"
#include "links/link_side.h"
#include "links/linked_user_notices.h"
#include "links/store/admin_listing.h"
#include "links/store/linked_servers.h"
#include "links/supervision/link_status.h"
#include "links/supervision/link_supervisor.h"
#include "persistence/accounts/filename_blocklist.h"
#include "registry/remote_users.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/live_protocol_locale.h"
#include "settings/store/open_nap_settings.h"
#include "support/shared_handle.h"

namespace brellix::bootstrap {

// Loads the stored link settings into the publisher. On failure writes
// "BRELLIX_SERVER_LINKS_DEGRADED error_id=link-runtime-settings-unavailable"
// and keeps the defaults; answers whether the row was read. Blocking.
bool load_link_settings_at_start(const links::LinkedServerRepository& repository);

// Built in one designated initializer by start-up; each service the links
// are built over is a reference or a handle they cannot be built without.
struct ServerLinkInputs {
  boost::asio::any_io_executor executor;
  runtime::Clock& clock;
  runtime::BlockingPool& pool;
  persistence::MainDatabase database;
  const settings::OpenNapSettings& settings;
  // The protocol language of the link notices, followed as it is saved.
  settings::LiveProtocolLocale locale;
  support::SharedHandle<const links::LinkedServerRepository> repository;
  runtime::WatchReceiver<bool> stop;  // the shutdown signal
  support::SharedHandle<registry::SessionRegistry> registry;
  support::SharedHandle<registry::RemoteUserTable> remote_users;
  // Runs what blocking-pool jobs (a channel clear) await of the links; none
  // where the service runs without one (a test's): such jobs reach no link.
  runtime::Scheduler* scheduler = nullptr;
  // How old a link must be before requests go over it.
  std::chrono::seconds link_request_quiet_time = links::kLinkRequestQuietTime;
  // The guild's notices of linked users; the link side and supervision both
  // tell it.
  support::SharedHandle<links::LinkedUserNotices> user_notices;
};

// The links as the command side reaches them, made before the commands
// (prepare_server_links): the link runtime before any link runs and the
// objects over it. Until supervision starts on the runtime they answer as
// over the degraded runtime: relays "RuntimeUnavailable", empty lists.
struct LinkFront {
  std::shared_ptr<links::LinkRuntime> runtime;
  // The one link side every feature is handed: the command runtime and
  // brokering hold it weakly, the handlers' services and the relayed-message
  // rules hold it as it is (it holds the runtime weakly).
  std::shared_ptr<links::LinkSide> links;
  // Delivery to users of linked servers along their routes.
  std::shared_ptr<features::RemoteUserDelivery> remote_delivery;
};

// Reads the inputs' clock, pool, settings, repository, registry, remote
// users, scheduler, quiet time and user notices; nothing runs yet.
LinkFront prepare_server_links(const ServerLinkInputs& inputs);

// What the links take of the command side once it exists: the relayed
// messages run commands over these, and the user records the links are sent
// carry the consent state the command runtime's settings give. Every member
// is given when it is made, so none can be left out.
struct LinkCommandSide {
  features::CommandRuntime command_runtime;
  support::SharedHandle<const features::ChannelServices> channels;
  features::BrokeringContext brokering;
  support::SharedHandle<const features::TransferGates> transfer_gates;
  support::SharedHandle<features::LinkedShareQueryService> linked_queries;
  // The run's filename block rules, which 8031 and 8032 of linked servers
  // change while the link settings synchronise blocks.
  support::SharedHandle<const persistence::FilenameBlockList> filename_rules;
  // The legacy server variables that linked servers' users may read and set.
  support::SharedHandle<const settings::LegacyConfigContext> legacy_config;
  // The guild's side of the invitations linked servers' users send.
  support::SharedHandle<features::GuildPort> guild_inviter;
};

// Everything the running server keeps of its links.
struct ServerLinks {
  std::shared_ptr<links::LinkSupervisor> supervisor;
  std::shared_ptr<LifecycleLinks> lifecycle;
  std::shared_ptr<features::RemoteUserDelivery> remote_delivery;
  std::shared_ptr<links::LinkSide> links;  // held for the weak handles of the command runtime and brokering
};

// Starts supervision on the front's runtime (prepared here from `inputs`
// when none is given) with the command side.
ServerLinks start_server_links(ServerLinkInputs inputs, LinkCommandSide commands,
                               std::optional<LinkFront> front = std::nullopt);

// The extended report's and the meta ports' view of the network: one
// record per linked server from its route figures, and the servers clients
// may be sent to.
std::shared_ptr<LinkServerList> link_server_list(std::shared_ptr<links::LinkSupervisor> supervisor);

// The administration's hooks over a running supervisor.
std::shared_ptr<const admin::LinkRuntimeHooks> link_runtime_hooks(
    std::shared_ptr<links::LinkSupervisor> supervisor);
// A status report as the linked-server listing shows it, by endpoint key:
// each link in its phase ("connecting" keyed by its row's port), each server
// behind a link "linked_via" the server that announced it; with how each
// server's last link or attempt ended.
links::LinkStatusSnapshot live_link_states(const links::LinkStatusReport& report,
                                           const std::vector<links::LinkTarget>& targets);
// Live link states by endpoint key for the linked-server listing; each
// snapshot blocks its caller (a blocking-pool job) until the links answer.
std::shared_ptr<const links::LinkStatusProvider> link_status_provider(runtime::Scheduler& scheduler,
                                                                      std::shared_ptr<links::LinkSupervisor> supervisor);

}  // namespace brellix::bootstrap
