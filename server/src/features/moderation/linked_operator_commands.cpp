// Operator commands of users of linked servers, forwarded in an envelope:
// level change (606), kill (610), nuke (611), muzzle and unmuzzle (622,
// 623), unregistration (8124) and registration (10200). Each runs the
// operation a local operator's command runs, with an actor that has no
// session here and is owned by the delivering link; the operation checks
// the actor again before it changes anything, and its replies are dropped.
#include <utility>

#include "features/accounts/accounts.h"
#include "features/moderation/kill.h"
#include "features/command/privileged_actor.h"
#include "features/moderation/muzzle.h"
#include "features/moderation/set_user_level.h"
#include "features/moderation/linked_operator_commands.h"
#include "features/moderation/target_mutation.h"
#include "features/command/linked_actor.h"
#include "protocol/fields.h"
#include "protocol/moderation_commands.h"
#include "protocol/text_payload.h"
#include "protocol/user_info.h"

namespace brellix::features {

namespace {

// The command as the acting user's own server received it: the inner payload
// of the parsed link form, or, when the link form does not parse, the bytes
// after the actor's name, so that the operation stops at its own argument
// check.
template <typename Parsed>
protocol::Message inner_command(const protocol::Message& message, const RemoteActor& actor,
                                const std::optional<Parsed>& parsed) {
  if (parsed) return protocol::Message{message.message_type, parsed->value.payload};
  return rest_message(message, actor);
}

void write_target_dropped(std::string_view error_id, const protocol::Message& message,
                          const LinkMessageOrigin* origin) {
  std::string line = "BRELLIX_LINK_PRIVILEGED_TARGET_DROPPED error_id=" + std::string(error_id) +
                     " message_type=" + std::to_string(message.message_type);
  if (origin != nullptr) {
    line += " origin=" + std::to_string(origin->route_id) + " generation=" + std::to_string(origin->generation);
  }
  write_line(line);
}

}  // namespace

// 613 (data port) and 625 (link speed) of another user.
runtime::Awaitable<LinkHandlerOutcome> run_relayed_target_mutation(LinkedContext context, LinkMessageOrigin origin,
                                                                   protocol::Message message) {
  auto parsed = protocol::parse_linked_port_or_speed_change(message);
  if (!parsed) {
    write_target_dropped("invalid-payload", message, nullptr);
    co_return LinkHandlerOutcome::Fatal;
  }
  auto actor = resolve_remote_actor(context->runtime.egress->remote_users(), origin, message);
  if (!actor) {
    write_target_dropped(describe(actor.error()), message, &origin);
    co_return operator_outcome(actor.error());
  }
  features::TargetMutationRequest request;
  request.actor_level = static_cast<registry::UserLevel>(actor->level());
  request.actor_name = actor->name;
  request.encoding = origin.encoding();
  request.change = std::move(parsed->value);
  auto mutating = features::run_privileged_target_mutation(features::clone_command_runtime(context->runtime),
                                                           std::move(request), nullptr);
  (void)co_await std::move(mutating);
  co_return LinkHandlerOutcome::Handled;
}

runtime::Awaitable<LinkHandlerOutcome> run_relayed_operator_command(LinkedContext context, LinkMessageOrigin origin,
                                                                    protocol::Message message) {
  const auto type = message.message_type;
  // A registration that does not parse ends the link: it is read before the
  // actor is checked.
  std::optional<protocol::LinkedCommand<protocol::RegisterCommand>> registration;
  if (type == 10200) {
    registration = protocol::parse_linked_10200(message);
    if (!registration) co_return LinkHandlerOutcome::Fatal;
  }
  auto actor = resolve_remote_actor(context->runtime.egress->remote_users(), origin, message);
  if (!actor) co_return operator_outcome(actor.error());

  protocol::Message inner;
  switch (type) {
    case 606: {
      // A level change that does not parse is dropped here.
      auto parsed = protocol::parse_linked_606(message);
      if (!parsed) co_return LinkHandlerOutcome::Handled;
      inner = inner_command(message, *actor, parsed);
      break;
    }
    case 610:
      inner = inner_command(message, *actor, protocol::parse_linked_610(message));
      break;
    case 611:
      inner = inner_command(message, *actor, protocol::parse_linked_611(message));
      break;
    case 622:
    case 623:
      inner = inner_command(message, *actor, protocol::parse_linked_muzzle(message));
      break;
    case 8124:
      inner = inner_command(message, *actor, protocol::parse_linked_8124(message));
      break;
    case 10200:
      inner = inner_command(message, *actor, registration);
      break;
    default:
      inner = rest_message(message, *actor);
      break;
  }

  features::PrivilegedCommand command;
  command.runtime = features::clone_command_runtime(context->runtime);
  command.actor = features::CommandActor::remote();
  command.actor_name = actor->name;
  command.actor_level = static_cast<registry::UserLevel>(actor->level());
  command.actor_origin = actor->owning_link();
  command.message = std::move(inner);
  command.encoding = origin.encoding();

  switch (type) {
    case 606: {
      auto running = features::set_user_level(std::move(command), false);
      (void)co_await std::move(running);
      break;
    }
    case 610: {
      auto running = features::kill_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 611: {
      auto running = features::nuke_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 622:
    case 623: {
      auto running = features::muzzle_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 8124: {
      auto running = features::unregister_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 10200: {
      auto running = features::register_user_account(std::move(command), std::nullopt);
      auto outcome = co_await std::move(running);
      // Only a registration made here travels on.
      co_return outcome.code == features::OutcomeCode::Completed ? LinkHandlerOutcome::Handled : LinkHandlerOutcome::NotPassedOn;
    }
    default:
      break;
  }
  co_return LinkHandlerOutcome::Handled;
}

}  // namespace brellix::features
