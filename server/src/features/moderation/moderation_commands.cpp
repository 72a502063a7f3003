#include <utility>

#include "features/command/user_commands.h"
#include "features/moderation/moderation.h"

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
