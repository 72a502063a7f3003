#include "features/command/privileged_actor.h"

#include <utility>
#include <variant>

namespace brellix::features {

std::optional<features::ServerTextSource> reply_source_of(const session_command::SessionCommand& command) {
  if (!command.reply_route) return std::nullopt;
  const auto& target = command.reply_route->target;
  if (const auto* service = std::get_if<session_command::ServiceName>(&target)) {
    return features::ServerTextSource(static_cast<features::ServiceNick>(static_cast<std::uint8_t>(*service)));
  }
  return features::ServerTextSource(features::ChannelSource{std::get<protocol::SharedBytes>(target).to_string()});
}

features::PrivilegedCommand make_privileged_command(features::CommandRuntime runtime, ActorIdentity actor,
                                                   const session_command::SessionCommand& command) {
  features::PrivilegedCommand privileged;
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

}  // namespace brellix::features
