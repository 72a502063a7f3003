// The public channel message (402, 403): the entry rules every channel text
// passes (sender check, rich-text refusal, shouting, invite alias), the ">"
// text commands in their recognition order, and ordinary speech for a text
// no command takes. Commands that stand for a protocol message rebuild it
// and run its command kind nested, in place, through the network instance.
// Internal to the features library; one command task, no lock across an
// await.
#pragma once

#include "features/command/user_commands.h"

namespace brellix::commands {

CommandResult run_channel_text(Execution execution, session_command::SessionCommand command);

}  // namespace brellix::commands
