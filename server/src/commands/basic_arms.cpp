#include <utility>

#include "commands/arms.h"
#include "commands/command_reply.h"
#include "commands/sender_check.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::commands {

using session_command::CommandOutcome;
using session_command::SessionCommand;

ArmResult run_pending_arm(Execution execution, SessionCommand command) {
  if (execution.services.pending_arms) {
    // Made before the await: the moved command must not be a temporary of
    // the co_await expression.
    auto run = execution.services.pending_arms->execute_session_command(std::move(command));
    co_return co_await std::move(run);
  }
  send_empty_reply(command.reply);
  if (command.kind == session_command::SessionCommandKind::RegisteredLogin) {
    co_return session_command::login_rejected(session_command::RegisteredLoginRejection::Infrastructure);
  }
  co_return CommandOutcome::Done;
}

ArmResult run_invalid_arguments(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && !sender.snapshot->identity().mode_error) {
    if (auto frame = invalid_arguments_frame(execution.frames, command.utf8 != 0, execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

ArmResult run_invalid_speed(Execution execution, SessionCommand command) {
  // Neither the quiet-errors flag nor the text flag changes this answer.
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && execution.frames.invalid_speed) frames.push_back(*execution.frames.invalid_speed);
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

ArmResult run_refused_connection(Execution, SessionCommand) { co_return CommandOutcome::Done; }

}  // namespace brellix::commands
