// The entry points of the login phase: the registered login (its ordered
// admission checks, the authentication decision, and the activation of an
// accepted login with its rollback), and the nickname check (message 7,
// answered 8 free, 9 taken or 10 invalid). Internal to the features library.
#pragma once

#include "features/command/user_commands.h"

namespace brellix::features {

CommandResult run_registered_login(Execution execution, session_command::SessionCommand command);
CommandResult run_nickname_check(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::features
