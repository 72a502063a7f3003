// The arms of the login phase: the registered login (its ordered
// admission checks, the authentication decision, and the activation of an
// accepted login with its rollback), and the nickname check (message
// 7, answered 8, 9 or 10). Internal to the features library.
#pragma once

#include "features/command/user_commands.h"

namespace brellix::commands {

CommandResult run_registered_login(Execution execution, session_command::SessionCommand command);
CommandResult run_nickname_check(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::commands
