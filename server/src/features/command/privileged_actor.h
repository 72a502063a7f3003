// The actor of a privileged command as a session's command names it, and
// the privileged command record made from it: what every feature that hands
// a session's command to a privileged operation shares.
// Pure functions over the command's own values; any task.
#pragma once

#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "registry/remote_users.h"
#include "registry/terminal.h"
#include "session_command/session_command.h"

namespace brellix::features {

// Who runs the command, as the executor read it when the command started.
struct ActorIdentity {
  features::CommandActor actor;
  std::string name;
  registry::UserLevel level = 0;
  // A user of a linked server acting through a nested command: its link.
  std::optional<registry::OwningLink> origin;
};

// The reply source of a command's reply route: a service pseudo-user's
// private messages, or "Server" lines in a channel; none for error-frame (404) texts.
std::optional<features::ServerTextSource> reply_source_of(const session_command::SessionCommand& command);

features::PrivilegedCommand make_privileged_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                   const session_command::SessionCommand& command);

}  // namespace brellix::features
