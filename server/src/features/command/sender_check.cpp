#include "features/command/sender_check.h"

namespace brellix::features {

SenderCheck check_sender(const features::CommandRuntime& runtime, const session_command::SessionCommand& command) {
  SenderCheck check;
  if (!command.session || !runtime.registry) return check;
  auto snapshot = runtime.registry->snapshot_session(*command.session);
  if (!snapshot) {
    check.poisoned = true;
    return check;
  }
  // A withdrawn terminal (its open flag cleared) is ending: it counts as gone.
  if (*snapshot && (*snapshot)->is_open()) check.snapshot = std::move(*snapshot);
  return check;
}

}  // namespace brellix::features
