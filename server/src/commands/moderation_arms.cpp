#include <utility>

#include "commands/arms.h"
#include "handlers/moderation.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::commands {

using session_command::SessionCommand;

ArmResult run_kill(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_kill_command);
}

ArmResult run_muzzle(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_muzzle_command);
}

ArmResult run_nuke(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_nuke_command);
}

}  // namespace brellix::commands
