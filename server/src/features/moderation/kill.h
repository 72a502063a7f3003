// Kill (610) and nuke (611): a privileged actor disconnects a user (and the
// user's other terminals) after a last notice; the nuke also removes the
// account's registration. One implementation for a session's command, the
// operator console, a linked server's relayed command and the
// administration API. One command task; the target and the actor are
// looked up again after every wait that precedes an action on them.
#pragma once

#include "features/command/privileged_command.h"
#include "protocol/text_payload.h"

namespace brellix::features {

runtime::Awaitable<PrivilegedOutcome> kill_user(PrivilegedCommand command);
runtime::Awaitable<PrivilegedOutcome> nuke_user(PrivilegedCommand command);

}  // namespace brellix::features
