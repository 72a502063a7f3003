// Operator commands of users of linked servers, forwarded in an envelope:
// level change (606), kill (610), nuke (611), muzzle and unmuzzle (622,
// 623), unregistration (8124) and registration (10200). Each runs the
// operation a local operator's command runs, with an actor that has no
// session here and is owned by the delivering link; the operation checks
// the actor again before it changes anything, and its replies are dropped.
#include <utility>

#include "effects/kill.h"
#include "effects/muzzle.h"
#include "effects/register_user.h"
#include "effects/set_user_level.h"
#include "links/relayed/remote_actor.h"
#include "links/relayed/relayed_steps.h"
#include "protocol/moderation_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::links::relayed {

namespace {

// A registration that does not parse ends the link: it is checked before the
// actor, on the payload after the first space.
bool registration_parses(const protocol::Message& message) {
  const auto payload = message.payload.view();
  const auto space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  return protocol::parse_10200(protocol::Message{10200, message.payload.slice_from(space + 1)}).is_parsed();
}

}  // namespace

runtime::Awaitable<Outcome> run_relayed_operator_command(Context context, LinkMessageOrigin origin,
                                                         protocol::Message message) {
  const auto type = message.message_type;
  if (type == 10200 && !registration_parses(message)) co_return Outcome::Fatal;
  auto actor = resolve_remote_actor(context->runtime.egress->remote_users(), origin, message);
  if (!actor) co_return operator_outcome(actor.error());

  effects::PrivilegedCommand command;
  command.runtime = effects::clone_command_runtime(context->runtime);
  command.actor = effects::CommandActor::remote();
  command.actor_name = actor->name;
  command.actor_level = static_cast<registry::UserLevel>(actor->level());
  command.actor_origin = actor->owning_link();
  command.message = rest_message(message, *actor);
  command.raw_text = origin.text_flag != 0;

  switch (type) {
    case 606: {
      auto running = effects::set_user_level(std::move(command), false, nullptr);
      (void)co_await std::move(running);
      break;
    }
    case 610: {
      auto running = effects::kill_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 611: {
      auto running = effects::nuke_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 622:
    case 623: {
      auto running = effects::muzzle_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 8124: {
      auto running = effects::unregister_user(std::move(command));
      (void)co_await std::move(running);
      break;
    }
    case 10200: {
      auto running = effects::register_user_account(std::move(command), std::nullopt, nullptr);
      auto outcome = co_await std::move(running);
      // Only a registration made here travels on.
      co_return outcome.code == effects::OutcomeCode::Completed ? Outcome::Handled : Outcome::NotPassedOn;
    }
    default:
      break;
  }
  co_return Outcome::Handled;
}

}  // namespace brellix::links::relayed
