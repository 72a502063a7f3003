#include <utility>

#include "features/command/command_reply.h"
#include "features/command/sender_check.h"
#include "features/command/user_commands.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

CommandOutcome answer_without_service(SessionCommand& command) {
  send_empty_reply(command.reply);
  return CommandOutcome::Done;
}

CommandResult run_invalid_arguments(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && !sender.snapshot->identity().mode_error) {
    if (auto frame = invalid_arguments_frame(execution.frames, command.encoding, execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

CommandResult run_invalid_speed(Execution execution, SessionCommand command) {
  // Neither the quiet-errors flag nor the text flag changes this answer.
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && execution.frames.invalid_speed) frames.push_back(*execution.frames.invalid_speed);
  send_frames(command.reply, std::move(frames));
  co_return CommandOutcome::Done;
}

CommandResult run_refused_connection(Execution, SessionCommand) { co_return CommandOutcome::Done; }

}  // namespace brellix::features
