#include "features/moderation/moderation.h"

#include <utility>

#include "features/accounts/register_user.h"
#include "features/command/user_commands.h"
#include "features/moderation/kill.h"
#include "features/moderation/muzzle.h"
#include "features/moderation/set_user_level.h"

namespace brellix::handlers {

std::optional<effects::ServerTextSource> reply_source_of(const session_command::SessionCommand& command) {
  if (!command.reply_route) return std::nullopt;
  const auto& target = command.reply_route->target;
  if (const auto* service = std::get_if<session_command::ServiceName>(&target)) {
    return effects::ServerTextSource(static_cast<effects::ServiceNick>(static_cast<std::uint8_t>(*service)));
  }
  return effects::ServerTextSource(effects::ChannelSource{std::get<protocol::SharedBytes>(target).to_string()});
}

effects::PrivilegedCommand make_privileged_command(effects::CommandRuntime runtime, ActorIdentity actor,
                                                   const session_command::SessionCommand& command) {
  effects::PrivilegedCommand privileged;
  privileged.runtime = std::move(runtime);
  privileged.actor = std::move(actor.actor);
  privileged.actor_name = std::move(actor.name);
  privileged.actor_level = actor.level;
  privileged.actor_origin = actor.origin;
  privileged.message = command.message;
  privileged.reply_source = reply_source_of(command);
  privileged.encoding = command.encoding;
  return privileged;
}

runtime::Awaitable<effects::CommandOutcome> run_kill_command(effects::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command) {
  co_return co_await effects::kill_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<effects::CommandOutcome> run_nuke_command(effects::CommandRuntime runtime, ActorIdentity actor,
                                                             session_command::SessionCommand command) {
  co_return co_await effects::nuke_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<effects::CommandOutcome> run_unregister_command(effects::CommandRuntime runtime,
                                                                   ActorIdentity actor,
                                                                   session_command::SessionCommand command) {
  co_return co_await effects::unregister_user(make_privileged_command(std::move(runtime), std::move(actor), command));
}

runtime::Awaitable<effects::CommandOutcome> run_muzzle_command(effects::CommandRuntime runtime, ActorIdentity actor,
                                                               session_command::SessionCommand command) {
  auto muzzled = co_await effects::muzzle_user(make_privileged_command(std::move(runtime), std::move(actor), command));
  co_return std::move(muzzled.outcome);
}

runtime::Awaitable<effects::CommandOutcome> run_set_user_level_command(effects::CommandRuntime runtime,
                                                                       ActorIdentity actor,
                                                                       session_command::SessionCommand command) {
  co_return co_await effects::set_user_level(make_privileged_command(std::move(runtime), std::move(actor), command),
                                             false);
}

runtime::Awaitable<effects::CommandOutcome> run_register_command(effects::CommandRuntime runtime, ActorIdentity actor,
                                                                 session_command::SessionCommand command) {
  co_return co_await effects::register_user_account(
      make_privileged_command(std::move(runtime), std::move(actor), command), std::nullopt);
}

}  // namespace brellix::handlers

namespace brellix::commands {

using session_command::SessionCommand;

CommandResult run_kill(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_kill_command);
}

CommandResult run_muzzle(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_muzzle_command);
}

CommandResult run_nuke(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_nuke_command);
}

}  // namespace brellix::commands
