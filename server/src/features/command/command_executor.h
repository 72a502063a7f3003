// The registered-login command executor: runs one session command of a
// logged-in session (or of the operator console's virtual session) to its
// end, which carries its outcome byte and its answer. One execution per
// command; each command checks its sender in the session registry first,
// then runs the handler of its command.
//
// Two instances run the same commands: the network instance (the listener's)
// and the console instance. Nested commands (a channel text command or a
// service verb that stands for another command kind) always run through the
// network instance, awaited in place inside the outer execution, so they share
// its task.
//
// An executor is shared by every command task of its listener; it keeps
// no state between executions and holds no lock across an await.
// The bundle and the two makers are declared here, where every feature's
// handlers see the execution they run in; the executor is defined in
// features/dispatch/, above the features whose handlers it picks.
#pragma once

#include <atomic>
#include <memory>

#include "channels/channel_policy.h"
#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/command_services.h"
#include "features/command/text_command_links.h"
#include "session_command/command_executor.h"
#include "support/shared_handle.h"

namespace brellix::features {

struct ChannelServices;
class LoginServices;

// What the executor's commands work with beside the command runtime; every
// member is given when the bundle is built.
struct ExecutorServices {
  // The recent-client-address rule's switch: while set, a login frame on a
  // logged-in session puts its address on the recent list.
  support::SharedHandle<const std::atomic<bool>> remember_recent_addresses;
  // `allowRegister` as the server runs it, following every save: while set,
  // Users may register their own nick through NickServ.
  support::SharedHandle<const std::atomic<bool>> allow_register;
  // The live channel registry that the channel commands and channel speech
  // work on.
  channels::ChannelContext channels;
  // The live channel policy (text byte limit, creation rules).
  support::SharedHandle<channels::LiveChannelPolicy> channel_policy;
  // `preventShouting` as the server runs it.
  support::SharedHandle<const std::atomic<bool>> prevent_shouting;
  // The link side and the alias flag of the ">server" text commands.
  ServerTextServices server_text;
  // The services of the query, transfer and server commands.
  CommandServices commands;
  // The store, policy, invitations and handlers of the channel membership
  // and moderation commands, over the same live registry as `channels`.
  support::SharedHandle<const ChannelServices> channel_commands;
  // The login gate, the reclaim of stale terminals and the share sessions of
  // registered logins.
  support::SharedHandle<LoginServices> login;
};

// The network instance: the listener's executor.
std::shared_ptr<session_command::CommandExecutor> make_network_executor(features::CommandRuntime runtime,
                                                                         ExecutorServices services);

// The console instance: the same commands on the console's runtime; its nested
// commands run through `network`.
std::shared_ptr<session_command::CommandExecutor> make_console_executor(
    features::CommandRuntime runtime, std::shared_ptr<session_command::CommandExecutor> network,
    ExecutorServices services);

}  // namespace brellix::features
