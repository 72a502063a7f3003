#include <memory>
#include <utility>

#include "features/command/command_reply.h"
#include "features/command/reply_texts.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"
#include "features/login/ghost_kill.h"
#include "features/moderation/moderation.h"
#include "registry/ghost_reclaim.h"
#include "texts/protocol_text.h"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

namespace {

// The remote-user table as the ghost request holds it: shared with the
// egress that owns it.
std::shared_ptr<registry::RemoteUserTable> remote_users_of(const effects::CommandRuntime& runtime) {
  if (!runtime.egress) return {};
  return std::shared_ptr<registry::RemoteUserTable>(runtime.egress, &runtime.egress->remote_users());
}

}  // namespace

// 8120: without a name the sender's clones are listed; with a name and a
// password the name's ghost session is removed. The password goes into a
// secret at once and is never written anywhere.
CommandResult run_ghost_reclaim(Execution execution, SessionCommand command) {
  const auto& runtime = execution.runtime;
  auto sender = check_sender(runtime, command);
  if (!sender.live()) {
    send_empty_reply(command.reply);
    co_return CommandOutcome::Done;
  }
  const auto* parsed = command.parsed ? std::get_if<protocol::Parsed8120>(&*command.parsed) : nullptr;
  if (parsed == nullptr || parsed->status == protocol::Parse8120Status::OtherType) {
    drop_reply(command.reply);
    co_return CommandOutcome::FailedWithoutReply;
  }
  const bool quiet = sender.snapshot->identity().mode_error;
  if (parsed->status == protocol::Parse8120Status::FewerThanTwoFields) {
    send_frames(command.reply,
                route_text(execution, command, quiet, protocol_text(execution, texts::Key::WRONG_NUMBER_OF_ARGUMENTS)));
    co_return CommandOutcome::Done;
  }
  std::optional<registry::GhostClaim> claim;
  if (parsed->status == protocol::Parse8120Status::Parsed) {
    claim = registry::GhostClaim{parsed->first.to_string(), registry::make_secret(parsed->second.view())};
  }
  const protocol::Encoding encoding = command.encoding;
  auto services = handlers::make_ghost_command_services(effects::clone_command_runtime(runtime),
                                                        handlers::reply_source_of(command), encoding,
                                                        handlers::GhostLinks{execution.services.arms.link_wallops.get(),
                                                                             execution.services.arms.link_offline.get(),
                                                                             execution.services.channels});
  auto key = sender.snapshot->key_copy;
  registry::GhostRequest request{runtime.registry,     remote_users_of(runtime),   runtime.login_auth,
                                 std::move(services),  runtime.server_name,        runtime.locale,
                                 runtime.max_payload,  std::move(*sender.snapshot), std::move(key),
                                 encoding,                 std::move(claim)};
  auto reply = std::exchange(command.reply, std::monostate{});
  // The command's own copy of the payload goes with it before the wait.
  command = SessionCommand{};
  auto run = registry::reclaim_ghost_session(std::move(request));
  auto frames = co_await std::move(run);
  send_frames(reply, std::move(frames));
  co_return CommandOutcome::Done;
}

}  // namespace brellix::commands
