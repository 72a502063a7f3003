#include <utility>

#include "features/accounts/password_changes.h"
#include "features/command/command_reply.h"
#include "features/command/notice_frames.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/moderation/moderation.h"
#include "protocol/text_payload.h"
#include "texts/message_renderers.h"
#include "texts/protocol_text.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

handlers::ActorIdentity actor_of(const registry::SessionSnapshot& snapshot) {
  handlers::ActorIdentity actor;
  actor.actor = effects::CommandActor::local(snapshot.key_copy);
  actor.name = snapshot.identity().nick;
  actor.level = snapshot.identity().level;
  return actor;
}

runtime::Awaitable<effects::CommandOutcome> set_level(effects::CommandRuntime runtime, handlers::ActorIdentity actor,
                                                      SessionCommand command) {
  auto run = handlers::run_set_user_level_command(std::move(runtime), std::move(actor), std::move(command));
  co_return co_await std::move(run);
}

runtime::Awaitable<effects::CommandOutcome> register_user(effects::CommandRuntime runtime,
                                                          handlers::ActorIdentity actor, SessionCommand command) {
  auto run = handlers::run_register_command(std::move(runtime), std::move(actor), std::move(command));
  co_return co_await std::move(run);
}

}  // namespace

ArmResult run_actor_command(Execution execution, SessionCommand command, ActorHandler handler) {
  auto sender = check_sender(execution.runtime, command);
  if (!sender.live()) {
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  auto reply = std::exchange(command.reply, std::monostate{});
  auto actor = actor_of(*sender.snapshot);
  sender.snapshot.reset();
  auto run = handler(effects::clone_command_runtime(execution.runtime), std::move(actor), std::move(command));
  auto outcome = co_await std::move(run);
  // Only a failure without an answer drops the reply; a store failure is
  // answered like a refusal and the session goes on.
  if (outcome.code == effects::OutcomeCode::Failed) {
    drop_reply(reply);
    co_return CommandOutcome::FailedWithoutReply;
  }
  send_frames(reply, std::move(outcome.replies));
  co_return CommandOutcome::Done;
}

ArmResult run_set_level(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &set_level);
}

ArmResult run_register(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &register_user);
}

ArmResult run_unregister(Execution execution, SessionCommand command) {
  return run_actor_command(execution, std::move(command), &handlers::run_unregister_command);
}

ArmResult run_change_own_password(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  const protocol::Encoding encoding = command.encoding;
  auto reply = std::exchange(command.reply, std::monostate{});
  const protocol::SharedBytes* password =
      command.parsed ? std::get_if<protocol::SharedBytes>(&*command.parsed) : nullptr;
  if (!command.session || !password) {
    // The session engine sends a malformed 701 as the invalid-arguments
    // kind; a command without its field is answered the same way.
    session_command::FrameList frames;
    if (execution.frames.invalid_arguments) frames.push_back(*execution.frames.invalid_arguments);
    send_frames(reply, std::move(frames));
    co_return CommandOutcome::Done;
  }
  auto change_run = handlers::change_own_password(runtime, *command.session, *password, encoding);
  auto change = co_await std::move(change_run);
  using Kind = handlers::OwnPasswordChange::Kind;
  session_command::FrameList frames;
  if (change.kind == Kind::Refused && change.reply && execution.frames.invalid_arguments) {
    frames.push_back(*execution.frames.invalid_arguments);
  } else if (change.kind == Kind::Changed) {
    if (auto source = handlers::reply_source_of(command)) {
      // The route carries the text in the sender's encoding.
      if (auto text = texts::payload_of(protocol::encode_text(texts::lookup_protocol_text(texts::Key::SET_PASS_CHANGED, runtime.locale),
                                                command.encoding))) {
        frames = effects::build_server_text_frames(runtime, !change.reply, source, text->view(), encoding);
      }
    } else if (change.reply && execution.frames.password_changed) {
      frames.push_back(*execution.frames.password_changed);
    }
  }
  send_frames(reply, std::move(frames));
  if (change.kind == Kind::Changed) {
    // After the answer: the sender sees the change before the linked
    // servers do, and a failed relay (logged by the relay) undoes nothing.
    auto relay = handlers::relay_password_change(runtime, std::move(change.name), command.message.payload, encoding);
    co_await std::move(relay);
  }
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
