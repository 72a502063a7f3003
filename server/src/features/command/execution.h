// What one execution borrows: the runtime, the executor that runs nested
// commands, the prepared reply frames, the executor's services, and the
// channel side of a session's end.
// Internal to the features library. Borrowed for one execution; read-only.
#pragma once

#include "features/command/command_executor.h"
#include "features/command/command_runtime.h"
#include "features/command/prepared_frames.h"
#include "runtime/counted_ref.h"
#include "session_command/command_executor.h"

namespace brellix::registry {
struct SessionCleanupRoute;
using SharedCleanupRoute = runtime::CountedRef<const SessionCleanupRoute>;
}

namespace brellix::features {

struct Execution {
  const features::CommandRuntime& runtime;
  // The network instance: every nested command runs through it.
  session_command::CommandExecutor& network;
  const PreparedFrames& frames;
  const ExecutorServices& services;
  // Where the end of a session cleans up: the runtime's registry, and the
  // way to its channel memberships over `services.channels`. Made once per
  // executor and shared by every session it logs in, since it holds nothing
  // of one session's own.
  const registry::SharedCleanupRoute& cleanup_route;
  // The handle `runtime` is held by, for work an execution starts and does
  // not await (a login's force-enter task): it shares the runtime rather
  // than copy it.
  const std::shared_ptr<const features::CommandRuntime>& shared_runtime;
};

// What a plain call (a catalogue row's `direct` handler) borrows: no nested
// command and no prepared frame, so neither the network instance nor the
// language the frames are chosen by is read for it.
struct PlainCall {
  const features::CommandRuntime& runtime;
  const ExecutorServices& services;
};

// Runs one command: a client message by its type's handler, the other kinds
// by their own.
runtime::Awaitable<session_command::CommandEnd> execute_session_command(session_command::SessionCommand command,
                                                                      Execution execution);

// A nested command of the outer execution: awaited in place through the
// network instance, in the outer command's task; its end (outcome and
// answer) is the outer command's to use.
runtime::Awaitable<session_command::CommandEnd> run_nested_command(Execution execution,
                                                                 session_command::SessionCommand command);

}  // namespace brellix::features
