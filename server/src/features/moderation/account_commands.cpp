#include <utility>

#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/moderation/moderation.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

features::ActorIdentity actor_of(const registry::SessionSnapshot& snapshot) {
  features::ActorIdentity actor;
  actor.actor = features::CommandActor::local(snapshot.key_copy);
  actor.name = snapshot.identity().nick;
  actor.level = snapshot.identity().level;
  return actor;
}

runtime::Awaitable<features::PrivilegedOutcome> set_level(features::CommandRuntime runtime, features::ActorIdentity actor,
                                                      SessionCommand command) {
  auto run = features::run_set_user_level_command(std::move(runtime), std::move(actor), std::move(command));
  co_return co_await std::move(run);
}

runtime::Awaitable<features::PrivilegedOutcome> register_user(features::CommandRuntime runtime,
                                                          features::ActorIdentity actor, SessionCommand command) {
  auto run = features::run_register_command(std::move(runtime), std::move(actor), std::move(command));
  co_return co_await std::move(run);
}

}  // namespace

CommandResult run_actor_command(Execution execution, SessionCommand command, ActorHandler handler,
                                FailedRun failed_run) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) {
    co_return CommandOutcome::Done;
  }
  auto actor = actor_of(*sender.snapshot);
  sender.snapshot.reset();
  auto run = handler(features::clone_command_runtime(execution.runtime), std::move(actor), std::move(command));
  auto outcome = co_await std::move(run);
  // Only a failure without an answer ends the command without one; a store
  // failure is answered like a refusal and the session goes on.
  if (outcome.code == features::OutcomeCode::Failed && failed_run == FailedRun::DropsTheReply) {
    co_return CommandOutcome::FailedWithoutReply;
  }
  co_return std::move(outcome.replies);
}

CommandResult run_set_level(Execution execution, SessionCommand command) {
  // A set level that stops without a reply (the target left or changed
  // while the links were asked, or before its live state took the new
  // level) is not the actor's failure: the actor hears nothing and goes on.
  return run_actor_command(execution, std::move(command), &set_level, FailedRun::AnswersNothing);
}

CommandResult run_register(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &register_user);
}

CommandResult run_unregister(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &features::run_unregister_command);
}

}  // namespace brellix::features
