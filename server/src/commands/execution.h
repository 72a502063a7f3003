// What one execution borrows: the runtime, the executor that runs nested
// commands, the prepared reply frames, and the seam for arms not built here.
// Internal to the commands module. Borrowed for one execution; read-only.
#pragma once

#include "commands/command_executor.h"
#include "commands/prepared_frames.h"
#include "effects/command_runtime.h"
#include "session_command/command_executor.h"

namespace brellix::commands {

struct Execution {
  const effects::CommandRuntime& runtime;
  // The network instance: every nested command runs through it.
  session_command::CommandExecutor& network;
  const PreparedFrames& frames;
  const ExecutorServices& services;
};

// Runs one command through the tag table.
runtime::Awaitable<session_command::CommandOutcome> execute_session_command(session_command::SessionCommand command,
                                                                          Execution execution);

// A nested command of the outer execution: awaited in place through the
// network instance; its outcome is the outer command's.
runtime::Awaitable<session_command::CommandOutcome> run_nested_command(Execution execution,
                                                                     session_command::SessionCommand command);

}  // namespace brellix::commands
