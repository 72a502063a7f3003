#include <utility>

#include "commands/arms.h"
#include "commands/command_reply.h"
#include "commands/sender_check.h"
#include "handlers/moderation.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

using Handler = runtime::Awaitable<effects::CommandOutcome> (*)(effects::CommandRuntime, handlers::ActorIdentity,
                                                                 SessionCommand);

handlers::ActorIdentity actor_of(const registry::SessionSnapshot& snapshot) {
  handlers::ActorIdentity actor;
  actor.actor = effects::CommandActor::local(snapshot.key_copy);
  actor.name = snapshot.identity().nick;
  actor.level = snapshot.identity().level;
  return actor;
}

// The shape the three share: a sender gone before the handler runs gets
// an empty list; a handler that fails without a result drops the reply.
ArmResult run_actor_command(const Execution& execution, SessionCommand command, Handler handler) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) {
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  auto reply = std::exchange(command.reply, std::monostate{});
  auto actor = actor_of(*sender.snapshot);
  sender.snapshot.reset();
  auto runtime = effects::clone_command_runtime(execution.runtime);
  auto run = handler(std::move(runtime), std::move(actor), std::move(command));
  auto outcome = co_await std::move(run);
  if (outcome.code == effects::OutcomeCode::Failed) {
    drop_reply(reply);
    co_return CommandOutcome::FailedWithoutReply;
  }
  send_frames(reply, std::move(outcome.replies));
  co_return CommandOutcome::Done;
}

}  // namespace

ArmResult run_kill(const Execution& execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_kill_command);
}

ArmResult run_muzzle(const Execution& execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_muzzle_command);
}

ArmResult run_nuke(const Execution& execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_nuke_command);
}

}  // namespace brellix::commands
