// The sender check that opens nearly every command: a copy of the sender's live
// terminal, taken under the registry lock and released at once. Absent for
// a command without a session key, a terminal that is gone, withdrawn or
// closing, or a poisoned registry lock; no handler runs then. Internal; any
// task.
#pragma once

#include <optional>

#include "features/command/command_runtime.h"
#include "registry/session_registry.h"
#include "session_command/session_command.h"

namespace brellix::features {

struct SenderCheck {
  std::optional<registry::SessionSnapshot> snapshot;
  bool poisoned = false;

  bool live() const { return snapshot.has_value(); }
};

SenderCheck check_sender(const features::CommandRuntime& runtime, const session_command::SessionCommand& command);

}  // namespace brellix::features
