#include <utility>

#include "features/command/sender_check.h"
#include "features/command/user_commands.h"

namespace brellix::features {

using session_command::CommandOutcome;
using session_command::SessionCommand;

CommandResult run_invalid_arguments(Execution execution, SessionCommand command) {
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && !sender.snapshot->identity().mode_error) {
    if (auto frame = invalid_arguments_frame(execution.frames, command.encoding, execution.runtime.max_payload)) {
      frames.push_back(std::move(*frame));
    }
  }
  co_return frames;
}

CommandResult run_invalid_speed(Execution execution, SessionCommand command) {
  // Neither the quiet-errors flag nor the text flag changes this answer.
  auto sender = check_sender(execution.runtime, command);
  session_command::FrameList frames;
  if (sender.live() && execution.frames.invalid_speed) frames.push_back(*execution.frames.invalid_speed);
  co_return frames;
}

}  // namespace brellix::features
