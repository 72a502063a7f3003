// The arms of the tag table, grouped by the commands they run. Each takes
// the command by value and answers its outcome; each answers its reply at
// most once. Internal to the commands module.
#pragma once

#include "commands/execution.h"

namespace brellix::commands {

using ArmResult = runtime::Awaitable<session_command::CommandOutcome>;

// Kinds whose arms are not built here: handed to the pending-arms seam.
ArmResult run_pending_arm(const Execution& execution, session_command::SessionCommand command);

// Tag 20: "Invalid arguments"; tag 21: "invalid speed"; tag 90: nothing.
ArmResult run_invalid_arguments(const Execution& execution, session_command::SessionCommand command);
ArmResult run_invalid_speed(const Execution& execution, session_command::SessionCommand command);
ArmResult run_refused_connection(const Execution& execution, session_command::SessionCommand command);

// Tags 6, 7, 8: disconnect, the muzzle family, disconnect and unregister.
ArmResult run_kill(const Execution& execution, session_command::SessionCommand command);
ArmResult run_muzzle(const Execution& execution, session_command::SessionCommand command);
ArmResult run_nuke(const Execution& execution, session_command::SessionCommand command);

}  // namespace brellix::commands
