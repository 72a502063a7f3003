#include "features/moderation/moderation.h"

#include <utility>

#include "features/accounts/accounts.h"
#include "features/command/user_commands.h"
#include "features/moderation/kill.h"
#include "features/moderation/muzzle.h"
#include "features/moderation/set_user_level.h"

namespace brellix::features {

runtime::Awaitable<features::PrivilegedOutcome> run_kill_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command) {
  co_return co_await features::kill_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<features::PrivilegedOutcome> run_nuke_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command) {
  co_return co_await features::nuke_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<features::PrivilegedOutcome> run_unregister_command(features::CommandRuntime runtime,
                                                                   ActorIdentity actor,
                                                                   session_command::SessionCommand command) {
  co_return co_await features::unregister_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<features::PrivilegedOutcome> run_muzzle_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                               session_command::SessionCommand command) {
  auto muzzled = co_await features::muzzle_user(make_privileged_command(std::move(runtime), std::move(actor), command));
  co_return std::move(muzzled.outcome);
}

runtime::Awaitable<features::PrivilegedOutcome> run_set_user_level_command(features::CommandRuntime runtime,
                                                                       ActorIdentity actor,
                                                                       session_command::SessionCommand command) {
  co_return co_await features::set_user_level(make_privileged_command(std::move(runtime), std::move(actor), command),
                                             false);
}

runtime::Awaitable<features::PrivilegedOutcome> run_register_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                                 session_command::SessionCommand command) {
  co_return co_await features::register_user_account(
      make_privileged_command(std::move(runtime), std::move(actor), command), std::nullopt);
}

}  // namespace brellix::features

namespace brellix::features {

using session_command::SessionCommand;

CommandResult run_kill(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &features::run_kill_command);
}

CommandResult run_muzzle(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &features::run_muzzle_command);
}

CommandResult run_nuke(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &features::run_nuke_command);
}

}  // namespace brellix::features
